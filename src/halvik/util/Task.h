#pragma once
// A move-only `void()` callable that keeps callables of up to kInline bytes inside
// itself: the packet tasks and deferred units of the node (a lambda holding a packet
// and a pointer or two) are made and run without a heap allocation. Larger ones go
// to the heap.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace halvik::util {

namespace detail {
template <typename D>
inline constexpr bool isFunction = false;
template <typename R, typename... A>
inline constexpr bool isFunction<std::function<R(A...)>> = true;
}  // namespace detail

class Task {
public:
    static constexpr size_t kInline = 48;

    Task() noexcept = default;
    Task(std::nullptr_t) noexcept {}  // NOLINT: as std::function

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, Task> && std::is_invocable_v<D&>>>
    Task(F&& f) {  // NOLINT: implicit, as std::function
        if constexpr (std::is_pointer_v<D> || detail::isFunction<D>) {
            if (!f)
                return;  // a null function pointer or an empty std::function: an empty task
        }
        if constexpr (fitsInline<D>()) {
            ::new (static_cast<void*>(buffer_)) D(std::forward<F>(f));
            ops_ = &inlineOps<D>;
        } else {
            *reinterpret_cast<D**>(buffer_) = new D(std::forward<F>(f));
            ops_ = &heapOps<D>;
        }
    }

    Task(Task&& other) noexcept { take(other); }
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Task& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->call(buffer_); }

private:
    struct Ops {
        void (*call)(void*);
        void (*move)(void* from, void* to) noexcept;  // and destroys `from`
        void (*destroy)(void*) noexcept;
    };

    template <typename D>
    static constexpr bool fitsInline() {
        return sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<D>;
    }

    template <typename D>
    static constexpr Ops inlineOps{
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* from, void* to) noexcept {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) noexcept { static_cast<D*>(p)->~D(); },
    };
    template <typename D>
    static constexpr Ops heapOps{
        [](void* p) { (**static_cast<D**>(p))(); },
        [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) noexcept { delete *static_cast<D**>(p); },
    };

    void take(Task& other) noexcept {
        if (other.ops_) {
            other.ops_->move(other.buffer_, buffer_);
            ops_ = std::exchange(other.ops_, nullptr);
        }
    }
    void reset() noexcept {
        if (ops_)
            std::exchange(ops_, nullptr)->destroy(buffer_);
    }

    alignas(std::max_align_t) unsigned char buffer_[kInline];
    const Ops* ops_ = nullptr;
};

}  // namespace halvik::util
