#pragma once
// How the node expresses asynchronous work in C++:
//  - a "stream of M" is a StreamObserver<M>: callbacks for each element, an error
//    and the end, registered once by the stream's one consumer;
//  - a "deferred unit of work" is a Deferred: a callable that does nothing until
//    it is run, and then runs its whole work on the calling thread;
//  - a "parallel scheduler" is an Asio executor (a thread pool); per-connection
//    order comes from a strand of that pool.

#include <exception>
#include <functional>

namespace halvik {

template <typename M>
struct StreamObserver {
    std::function<void(M)> onNext;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onComplete;
};

using Deferred = std::function<void()>;

}  // namespace halvik
