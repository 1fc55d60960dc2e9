/*
 * Reports the thread count the host is configured with.
 */
#pragma once
class MThreadUtils
{
public:
    static int getNumThreads();
};
