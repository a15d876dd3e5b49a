// Swallowed failures: counted always; in a debug build an unexpected one stops
// the process with a line naming its kind and its cause.
#include "halvik/util/FailureCount.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace halvik {
namespace {

// Calls record() inside the handler, while the caught exception is still current. record() takes
// no argument, yet the death test below expects the exception's text in the output, so moving the
// call after the catch block would lose the cause.
void failWith(FailureCount& failures, const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        failures.record();
    }
}

TEST(FailureCount, ExpectedFailuresOfAnyTypeAreCounted) {
    FailureCount failures(FailureKind::PacketTask);
    // Must come before the first failure: this test also runs in debug builds, where an
    // unannounced record() would end the process.
    failures.expect();
    failWith(failures, [] { throw std::runtime_error("a"); });
    failWith(failures, [] { throw 7; });
    EXPECT_EQ(failures.count(), 2u);
}

#ifdef NDEBUG
TEST(FailureCount, UnexpectedFailureIsOnlyCountedInAReleaseBuild) {
    FailureCount failures(FailureKind::TimerTask);
    failWith(failures, [] { throw std::runtime_error("quiet"); });
    EXPECT_EQ(failures.count(), 1u);
}
#else
TEST(FailureCountDeathTest, UnexpectedFailureAbortsADebugBuildNamingKindAndCause) {
    const struct {
        FailureKind kind;
        std::function<void()> thrower;
        const char* line;
    } cases[] = {
        {FailureKind::TimerTask, [] { throw std::runtime_error("wheel jam"); },
         "unexpected timer task failure: wheel jam"},
        {FailureKind::IoCallback, [] { throw 7; },
         "unexpected event-loop handler failure: unknown exception"},
    };
    for (const auto& c : cases) {
        // The counter is built inside the death statement, so the abort happens in a child process
        // and the loop goes on to the next case. The expected line is matched as a pattern against
        // the child's stderr.
        EXPECT_DEATH(
            {
                FailureCount failures(c.kind);
                failWith(failures, c.thrower);
            },
            c.line);
    }
}
#endif

}  // namespace
}  // namespace halvik
