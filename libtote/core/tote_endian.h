/*
 * Byte-order helpers: decode and encode unaligned 16-, 32- and 64-bit
 * unsigned integers, byte by byte, in big-endian (be) or little-endian (le)
 * order.  The 64-bit forms are built from two 32-bit halves.
 */
#ifndef TOTE_ENDIAN_H_INCLUDED
#define TOTE_ENDIAN_H_INCLUDED

#include <stdint.h>

/* Reads single bytes, so the pointer needs no alignment and the host's byte order does not matter:
   12 34 gives 0x1234. */
static inline uint16_t tote_be16dec(const void *pp) {
  const unsigned char *p = (const unsigned char *)pp;
  return (uint16_t)(((unsigned)p[0] << 8) | p[1]);
}

/* Each byte is widened to unsigned before its shift; a promoted int would overflow for a top byte
   of 0x80 or more. */
static inline uint32_t tote_be32dec(const void *pp) {
  const unsigned char *p = (const unsigned char *)pp;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* The first four bytes are the high half. It is widened before the shift, because shifting a
   32-bit value by 32 is undefined. */
static inline uint64_t tote_be64dec(const void *pp) {
  const unsigned char *p = (const unsigned char *)pp;
  return ((uint64_t)tote_be32dec(p) << 32) | tote_be32dec(p + 4);
}

/* The second byte is the high one: 34 12 gives 0x1234. */
static inline uint16_t tote_le16dec(const void *pp) {
  const unsigned char *p = (const unsigned char *)pp;
  return (uint16_t)(((unsigned)p[1] << 8) | p[0]);
}

static inline uint32_t tote_le32dec(const void *pp) {
  const unsigned char *p = (const unsigned char *)pp;
  return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

/* Here the high half is in bytes 4 to 7, the reverse of tote_be64dec(). */
static inline uint64_t tote_le64dec(const void *pp) {
  const unsigned char *p = (const unsigned char *)pp;
  return ((uint64_t)tote_le32dec(p + 4) << 32) | tote_le32dec(p);
}

/* Writes exactly two bytes, high byte first: 0x1234 is stored as 12 34. */
static inline void tote_be16enc(void *pp, uint16_t u) {
  unsigned char *p = (unsigned char *)pp;
  p[0] = (unsigned char)((u >> 8) & 0xff);
  p[1] = (unsigned char)(u & 0xff);
}

static inline void tote_be32enc(void *pp, uint32_t u) {
  unsigned char *p = (unsigned char *)pp;
  p[0] = (unsigned char)((u >> 24) & 0xff);
  p[1] = (unsigned char)((u >> 16) & 0xff);
  p[2] = (unsigned char)((u >> 8) & 0xff);
  p[3] = (unsigned char)(u & 0xff);
}

/* High half first; the receiver needs room for eight bytes. */
static inline void tote_be64enc(void *pp, uint64_t u) {
  unsigned char *p = (unsigned char *)pp;
  tote_be32enc(p, (uint32_t)(u >> 32));
  tote_be32enc(p + 4, (uint32_t)(u & 0xffffffffU));
}

static inline void tote_le16enc(void *pp, uint16_t u) {
  unsigned char *p = (unsigned char *)pp;
  p[0] = (unsigned char)(u & 0xff);
  p[1] = (unsigned char)((u >> 8) & 0xff);
}

static inline void tote_le32enc(void *pp, uint32_t u) {
  unsigned char *p = (unsigned char *)pp;
  p[0] = (unsigned char)(u & 0xff);
  p[1] = (unsigned char)((u >> 8) & 0xff);
  p[2] = (unsigned char)((u >> 16) & 0xff);
  p[3] = (unsigned char)((u >> 24) & 0xff);
}

/* Low half first, so tote_le64dec() reads the same value back. */
static inline void tote_le64enc(void *pp, uint64_t u) {
  unsigned char *p = (unsigned char *)pp;
  tote_le32enc(p, (uint32_t)(u & 0xffffffffU));
  tote_le32enc(p + 4, (uint32_t)(u >> 32));
}

#endif /* TOTE_ENDIAN_H_INCLUDED */
