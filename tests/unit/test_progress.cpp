// ReportProgress and the poll of the cancel event, with the real POSIX
// semaphore of this process standing in for the host's event.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "bridge/progress.h"

namespace {

using testing_bmp::LuaFixture;
using Texts = std::vector<std::string>;

// The host's side of the event: made with value 0, removed at the end.
struct HostEvent {
    std::string name = "/VELLOMAR_CANCELED_EVENT_" + std::to_string(getpid());
    sem_t* semaphore;
    HostEvent() : semaphore(sem_open(name.c_str(), O_CREAT, 0600, 0)) {}
    ~HostEvent() {
        sem_close(semaphore);
        sem_unlink(name.c_str());
    }
    HostEvent(const HostEvent&) = delete;
    HostEvent& operator=(const HostEvent&) = delete;
    void Post() { sem_post(semaphore); }
    int Value() {
        int value = -1;
        sem_getvalue(semaphore, &value);
        return value;
    }
};

TEST(ReportProgress, WithoutAnEventEveryNewPercentageIsSent) {
    LuaFixture lua;
    lastSentPercent = 0;
    EXPECT_TRUE(ReportProgress(lua.L, "FromBMP", 0));  // equal to the last sent: nothing
    EXPECT_TRUE(ReportProgress(lua.L, "FromBMP", 40));
    EXPECT_TRUE(ReportProgress(lua.L, "FromBMP", 40));
    EXPECT_TRUE(ReportProgress(lua.L, "ToBMP", 50));
    // Signed decimal without padding, the extremes included.
    EXPECT_TRUE(ReportProgress(lua.L, "ToBMP", -7));
    EXPECT_TRUE(ReportProgress(lua.L, "ToBMP", INT32_MIN));
    EXPECT_TRUE(ReportProgress(lua.L, "ToBMP", INT32_MAX));
    EXPECT_TRUE(ReportProgress(lua.L, "ToBMP", 50));
    EXPECT_EQ(lua.Texts(), (Texts{"FromBMP:%40", "ToBMP:%50", "ToBMP:%-7", "ToBMP:%-2147483648",
                                  "ToBMP:%2147483647", "ToBMP:%50"}));
    EXPECT_EQ(lastSentPercent, 50);
    EXPECT_FALSE(IsCancelRequested());
}

TEST(ReportProgress, OnePostStopsOnePollAndSendsNothing) {
    LuaFixture lua;
    HostEvent event;
    ASSERT_NE(event.semaphore, SEM_FAILED);
    lastSentPercent = 0;
    event.Post();
    EXPECT_FALSE(ReportProgress(lua.L, "FromBMP", 10));
    EXPECT_EQ(event.Value(), 0) << "the poll resets the event";
    EXPECT_EQ(lastSentPercent, 0);
    EXPECT_TRUE(lua.Texts().empty());
    // An unsignalled event is waited for and answers no.
    EXPECT_TRUE(ReportProgress(lua.L, "FromBMP", 10));
    EXPECT_EQ(lua.Texts(), (Texts{"FromBMP:%10"}));
    // A repeated percentage is not sent again but still polls.
    event.Post();
    EXPECT_FALSE(ReportProgress(lua.L, "FromBMP", 10));
}

TEST(IsCancelRequested, SeveralPostsAreConsumedByOnePoll) {
    HostEvent event;
    ASSERT_NE(event.semaphore, SEM_FAILED);
    event.Post();
    event.Post();
    EXPECT_TRUE(IsCancelRequested());
    EXPECT_EQ(event.Value(), 0);
    EXPECT_FALSE(IsCancelRequested());
}

TEST(IsCancelRequested, OnlyAnEventOfThisUserIsHonoured) {
    // Anyone may make a file of the event's name in /dev/shm and post it.
    HostEvent event;
    ASSERT_NE(event.semaphore, SEM_FAILED);
    const std::string path = "/dev/shm/sem." + event.name.substr(1);
    if (geteuid() != 0 || chown(path.c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "needs root to hand the event to another user";
    event.Post();
    EXPECT_FALSE(IsCancelRequested());
    EXPECT_EQ(event.Value(), 1) << "another user's post is left alone";
    ASSERT_EQ(chown(path.c_str(), geteuid(), getegid()), 0);
    // Nor is a link followed, even to this user's own event.
    const std::string moved = path + ".moved";
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), path.c_str()), 0);
    EXPECT_FALSE(IsCancelRequested());
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), path.c_str()), 0);
    EXPECT_TRUE(IsCancelRequested());
    EXPECT_EQ(event.Value(), 0);
}

}  // namespace
