#pragma once
// How an outbound session writes its copies to the connection that carries it. The
// endpoint implements it beside Endpoint and hands it out (Endpoint::copyWriter()).
//
// Called on the session's executor only: copies are written one by one and the
// connection is woken once for many.

#include <cstdint>

#include "halvik/packet/Publication.h"

namespace halvik {

class CopyWriter {
public:
    // What became of a copy handed to writeCopy().
    enum class CopyResult {
        Sent,     // queued on the connection (its send may still fail)
        Expired,  // its Message Expiry Interval has passed: not sent
        Refused,  // it cannot go to this client (too large, not encodable): not sent
    };

    virtual ~CopyWriter() = default;
    // Writes one copy of a publication with this QoS, identifier and DUP flag. The
    // bytes wait for wakeOutput().
    virtual CopyResult writeCopy(Publication& publication, int32_t qos, int32_t messageId,
                                 bool dup) = 0;
    // Has the connection write what writeCopy() left waiting; once for many copies.
    virtual void wakeOutput() = 0;
    // The connection's unwritten output is past the bound at which copies wait.
    virtual bool outputBacklogged() const = 0;
};

}  // namespace halvik
