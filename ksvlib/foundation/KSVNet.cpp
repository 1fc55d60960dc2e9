/*
 * Stands in for UDP networking: construction sets the status to the not-initialized code, and
 * every start, stop, send and receive call returns the not-supported code without using its
 * arguments.
 */
#include "ksvlib/foundation/KSVNet.h"

namespace {
constexpr int kNetNotInitialized = 177;
constexpr int kPlatformNotSupported = 32;
}  // namespace

// The status stays 177 afterwards, since no method here writes it.
KSVNet::KSVNet() : status(kNetNotInitialized), flags{0, 0, 0, 0} {}

int KSVNet::StartAsServer(bool, unsigned int) { return kPlatformNotSupported; }
int KSVNet::StartAsClient(bool) { return kPlatformNotSupported; }
int KSVNet::Stop() { return kPlatformNotSupported; }
int KSVNet::SendTo(const char*, int, unsigned int, unsigned int) { return kPlatformNotSupported; }
int KSVNet::SendTo(const char*, int, const char*, unsigned int) { return kPlatformNotSupported; }
int KSVNet::ReceiveFrom(char*, int, bool, int*) { return kPlatformNotSupported; }
