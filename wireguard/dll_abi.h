/* The C interface of the adapter library ("wireguard.dll"): the tunnel service creates the
 * adapter with its device and configuration socket and applies the configuration; any process
 * of the same user may read the first peer's counters through that socket. Names and types
 * are stable across versions; KelvorWgVersion tells the version. Every function that can fail
 * writes a NUL-terminated reason into err (errLen bytes) and returns nonzero or null. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KelvorWgAdapter KelvorWgAdapter;

typedef struct KelvorWgPeerCounters {
  uint64_t rxBytes;
  uint64_t txBytes;
  /* 100-nanosecond units since 1601-01-01 UTC; 0 when there was no handshake. */
  int64_t lastHandshake;
  uint32_t peerCount;
} KelvorWgPeerCounters;

#define KELVOR_WG_VERSION 0x00010000u

typedef uint32_t (*KelvorWgVersionFunc)(void);
/* Creates the TUN adapter `name` with `mtu`, starts the device on it and serves the
 * configuration protocol on `socketPath`. */
typedef KelvorWgAdapter* (*KelvorWgCreateAdapterFunc)(const char* name, int mtu,
                                                      const char* socketPath, char* err,
                                                      size_t errLen);
/* Applies a configuration protocol "set" body (key=value lines). */
typedef int (*KelvorWgSetConfigurationFunc)(KelvorWgAdapter* a, const char* set, char* err,
                                            size_t errLen);
/* Blocks until the adapter was shut down or vanished. */
typedef void (*KelvorWgWaitFunc)(KelvorWgAdapter* a);
/* Wakes KelvorWgWait; the device stops and the socket is removed. */
typedef void (*KelvorWgShutdownFunc)(KelvorWgAdapter* a);
/* Shuts down (if needed) and frees; the adapter is removed from the system. */
typedef void (*KelvorWgFreeAdapterFunc)(KelvorWgAdapter* a);
/* Reads the configuration through socketPath: the number of peers and the first one's
 * counters. */
typedef int (*KelvorWgReadFirstPeerFunc)(const char* socketPath, KelvorWgPeerCounters* out,
                                         char* err, size_t errLen);

#ifdef __cplusplus
}
#endif
