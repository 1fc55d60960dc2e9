/*
 * Checks that a fresh KSVNet reports status 177 with every flag zero, that each start, stop, send
 * and receive call returns 32 whatever its arguments, and that none changes the received count or
 * the status.
 */
#include <gtest/gtest.h>

#include "ksvlib/foundation/KSVNet.h"

TEST(KSVNet, NotInitializedAndEveryOperationUnsupported)
{
    KSVNet net;
    EXPECT_EQ(net.status, 177);
    for (unsigned char f : net.flags) EXPECT_EQ(f, 0);

    char buf[8] = {};
    int received = -5;
    const int results[] = {
        net.StartAsServer(true, 4000),
        net.StartAsClient(false),
        net.Stop(),
        net.SendTo("abc", 3, 0x7F000001u, 4000),
        net.SendTo(nullptr, -1, 0u, 0u),
        net.SendTo("abc", 3, "127.0.0.1", 4000),
        net.SendTo(nullptr, 0, nullptr, 0),
        net.ReceiveFrom(buf, 8, true, &received),
        net.ReceiveFrom(nullptr, 0, false, nullptr),
    };
    for (int rc : results) EXPECT_EQ(rc, 32);
    EXPECT_EQ(received, -5);
    EXPECT_EQ(net.status, 177);
}
