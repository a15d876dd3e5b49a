#include "halvik/sched/HandlerArena.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace halvik {
namespace {

// Posts to a strand take their operation (and the strand's run) from the arena's
// slots, give them back once run, and go to the heap when the slots are taken.
TEST(HandlerArena, StrandPostsUseTheSlotsAndGiveThemBack) {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    HandlerArena* arena = HandlerArena::make();
    int ran = 0;
    boost::asio::post(strand,
                      boost::asio::bind_allocator(ArenaAllocator<void>(arena), [&] { ++ran; }));
    // The handler and the strand's run on the context.
    EXPECT_EQ(arena->taken(), 2u);
    // More pending posts than slots: the rest are on the heap.
    for (int i = 0; i < 10; ++i)
        boost::asio::post(strand,
                          boost::asio::bind_allocator(ArenaAllocator<void>(arena), [&] { ++ran; }));
    EXPECT_EQ(arena->taken(), HandlerArena::kSlots);
    io.run();
    EXPECT_EQ(ran, 11);
    EXPECT_EQ(arena->taken(), 0u);
    arena->release();
}

// Handlers still queued when their owner ends keep the arena until they are gone,
// whether they run or are destroyed with the context.
TEST(HandlerArena, OutlivesItsOwnerWhileHandlersAreQueued) {
    for (const bool run : {true, false}) {
        int ran = 0;
        {
            boost::asio::io_context io;
            auto strand = boost::asio::make_strand(io);
            {
                HandlerArenaRef owner;
                for (int i = 0; i < 3; ++i)
                    boost::asio::post(
                        strand, boost::asio::bind_allocator(owner.allocator(), [&] { ++ran; }));
            }
            if (run)
                io.run();
        }
        EXPECT_EQ(ran, run ? 3 : 0);
    }
}

}  // namespace
}  // namespace halvik
