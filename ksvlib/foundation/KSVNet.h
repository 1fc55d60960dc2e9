#pragma once
// UDP sockets. Networking is not supported in this build: the status is 177
// from construction on and every operation answers 32.

class KSVNet
{
public:
    KSVNet();
    ~KSVNet() {}

    int StartAsServer(bool blocking, unsigned int port);
    int StartAsClient(bool blocking);
    int Stop();
    int SendTo(const char* data, int length, unsigned int address, unsigned int port);
    int SendTo(const char* data, int length, const char* address, unsigned int port);
    int ReceiveFrom(char* buffer, int capacity, bool blocking, int* received);

    int status;
    unsigned char flags[4];
};
