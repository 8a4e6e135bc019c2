/* checksum_plugin_demo.h: the CRC32 checksum plug-in.
 *
 * The CRC-32 of zlib (the polynomial of gzip and PNG), stored as 4 bytes,
 * least significant byte first. Each open handle is one small allocation;
 * handles are independent, so several may be in use at once.
 */
#ifndef ZELTAMEND_CHECKSUM_PLUGIN_DEMO_H
#define ZELTAMEND_CHECKSUM_PLUGIN_DEMO_H

#include "core/plugins.h"

#ifdef __cplusplus
extern "C" {
#endif

/* checksumType "crc32", checksumByteSize 4. */
extern zmend_TChecksum crc32ChecksumPlugin;

#ifdef __cplusplus
}
#endif

#endif
