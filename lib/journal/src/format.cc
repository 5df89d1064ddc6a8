/*
 * Converts between the journal's in-memory values and its bytes and file names, and checks every
 * structure with CRC-32C before its contents are used. Integers are stored little-endian through
 * put32 and get32. A record is a 16-byte header (magic, length, payload CRC, header CRC) followed
 * by the payload: frame_record builds it, scan_valid_end walks a segment to find which records are
 * whole, and read_record fetches one at an offset the scan reported. Reads are positional, so the
 * descriptor's file offset is neither used nor moved.
 */
#include "format.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

namespace jlog_format {

namespace {

// One entry per byte value for the bit-reflected Castagnoli polynomial. For example, 128 shifts
// down to 1 in seven steps and the eighth yields the polynomial itself, so t[128] is 0x82f63b78.
struct crc_table {
	uint32_t t[256];
	crc_table()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
			t[i] = c;
		}
	}
};

// Filled during static initialization and read-only afterwards, so threads share it without a
// lock. Static initializers in other source files must not rely on crc32c, as they may run
// earlier.
const crc_table table;

// Byte order is fixed whatever the host uses: kRecordMagic, 0x4345524a, is stored as 4a 52 45 43.
void
put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

uint32_t
get32(const uint8_t *p)
{
	// Each byte is widened before shifting; otherwise it would promote to signed int and a top
	// byte of 0x80 or more would not fit after the shift by 24.
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24;
}

// Succeeds only when all len bytes arrive, looping over short reads. End of file also returns
// false but leaves errno alone, which read_record relies on.
bool
read_exact(int fd, void *buf, size_t len, uint64_t off)
{
	uint8_t *b = static_cast<uint8_t *>(buf);
	while (len > 0) {
		ssize_t r = pread(fd, b, len, (off_t)off);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		b += r;
		len -= (size_t)r;
		off += (uint64_t)r;
	}
	return true;
}

// Checks a header; the length it claims is bounded before anyone reads it.
bool
decode_header(const uint8_t h[kRecordHeaderSize], uint32_t *len, uint32_t *crc)
{
	// The header's own CRC covers its first 12 bytes, so a corrupted length is rejected before it
	// is used.
	if (get32(h) != kRecordMagic || get32(h + 12) != crc32c(0, h, 12))
		return false;
	*len = get32(h + 4);
	*crc = get32(h + 8);
	return *len <= JLOG_MAX_MESSAGE;
}

} // namespace

// The inversions on entry and exit cancel between calls, so passing a previous result as crc
// continues it over the next bytes. Start with 0; scan_valid_end uses this to check a payload in
// chunks.
uint32_t
crc32c(uint32_t crc, const void *data, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);
	crc = ~crc;
	while (len-- > 0)
		crc = table.t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

// Fixed-width lowercase hex: segment 26 becomes "0000001a". parse_segment_name accepts exactly
// this form, so other files in the directory are not taken for segments.
std::string
segment_name(uint32_t log)
{
	char b[16];
	snprintf(b, sizeof b, "%08x", log);
	return b;
}

bool
parse_segment_name(const char *name, uint32_t *log)
{
	if (strlen(name) != 8)
		return false;
	uint32_t v = 0;
	for (int i = 0; i < 8; i++) {
		char c = name[i];
		uint32_t d;
		if (c >= '0' && c <= '9')
			d = (uint32_t)(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = (uint32_t)(c - 'a' + 10);
		else
			return false;
		// Eight digits of four bits fill the 32-bit value exactly, so nothing is shifted out.
		v = v << 4 | d;
	}
	*log = v;
	return true;
}

// Hex keeps slashes and other special bytes out of the file name: "ab" becomes "cp.6162". The
// longest allowed name, 120 bytes, gives 243 characters, leaving room for the temporary suffix
// store_checkpoint adds.
std::string
checkpoint_name(const std::string &subscriber)
{
	static const char hex[] = "0123456789abcdef";
	std::string n = "cp.";
	// Unsigned, so bytes above 0x7f still give a table index from 0 to 15.
	for (unsigned char c : subscriber) {
		n.push_back(hex[c >> 4]);
		n.push_back(hex[c & 15]);
	}
	return n;
}

bool
parse_checkpoint_name(const char *name, std::string *subscriber)
{
	size_t n = strlen(name);
	// Five characters are the prefix and one encoded byte, so an empty subscriber name is refused.
	if (n < 5 || strncmp(name, "cp.", 3) != 0 || (n - 3) % 2 != 0)
		return false;
	// Output is built in place and may hold a partial name when a later digit is rejected; use it
	// only on true.
	subscriber->clear();
	for (size_t i = 3; i < n; i += 2) {
		unsigned v = 0;
		for (size_t k = i; k < i + 2; k++) {
			char c = name[k];
			v <<= 4;
			if (c >= '0' && c <= '9')
				v |= (unsigned)(c - '0');
			else if (c >= 'a' && c <= 'f')
				v |= (unsigned)(c - 'a' + 10);
			else
				return false; // temporary files end in ".tmp.<pid>"
		}
		subscriber->push_back((char)v);
	}
	return true;
}

void
encode_checkpoint(const jlog_id &id, uint8_t out[kCheckpointSize])
{
	put32(out, id.log);
	put32(out + 4, id.marker);
	put32(out + 8, crc32c(0, out, 8));
}

bool
decode_checkpoint(const uint8_t in[kCheckpointSize], jlog_id *id)
{
	// On a mismatch id is left untouched, and load_checkpoint substitutes the journal's beginning.
	if (get32(in + 8) != crc32c(0, in, 8))
		return false;
	id->log = get32(in);
	id->marker = get32(in + 4);
	return true;
}

void
encode_metastore(uint8_t out[kMetastoreSize])
{
	// Bytes 8 to 11 have no field but are covered by the CRC, so they must be zeroed before it is
	// computed.
	memset(out, 0, kMetastoreSize);
	put32(out, kMetastoreMagic);
	put32(out + 4, kFormatVersion);
	put32(out + 12, crc32c(0, out, 12));
}

bool
check_metastore(const uint8_t in[kMetastoreSize])
{
	return get32(in) == kMetastoreMagic &&
	    get32(in + 4) == kFormatVersion &&
	    get32(in + 12) == crc32c(0, in, 12);
}

// The caller must keep length within JLOG_MAX_MESSAGE, since decode_header refuses anything
// larger. A 5-byte message adds 21 bytes.
void
frame_record(const void *message, uint32_t length, std::vector<uint8_t> *out)
{
	uint8_t h[kRecordHeaderSize];
	put32(h, kRecordMagic);
	put32(h + 4, length);
	put32(h + 8, crc32c(0, message, length));
	// Computed last because it also covers the payload CRC just stored.
	put32(h + 12, crc32c(0, h, 12));
	out->insert(out->end(), h, h + sizeof h);
	const uint8_t *m = static_cast<const uint8_t *>(message);
	out->insert(out->end(), m, m + length);
}

uint64_t
scan_valid_end(
    int fd, uint64_t from, uint64_t size, std::vector<uint64_t> *offsets)
{
	uint8_t chunk[65536];
	uint64_t off = from;
	// Testing size first keeps the unsigned subtraction from wrapping on files shorter than a
	// header.
	while (size >= kRecordHeaderSize && off <= size - kRecordHeaderSize) {
		uint8_t h[kRecordHeaderSize];
		uint32_t len, want;
		if (!read_exact(fd, h, sizeof h, off) ||
		    !decode_header(h, &len, &want))
			break;
		// Cannot wrap, as the loop condition left room for the header. With size 30 and a 5-byte
		// message at 0, the next header at 21 does not fit and the scan returns 21.
		if (len > size - off - kRecordHeaderSize)
			break; // torn: the payload never made it
		uint32_t crc = 0;
		uint64_t at = off + kRecordHeaderSize;
		uint32_t left = len;
		bool ok = true;
		while (left > 0) {
			size_t n = left < sizeof chunk ? left : sizeof chunk;
			if (!read_exact(fd, chunk, n, at)) {
				ok = false;
				break;
			}
			crc = crc32c(crc, chunk, n);
			at += n;
			left -= (uint32_t)n;
		}
		if (!ok || crc != want)
			break;
		// Recorded only once the payload has passed its CRC, so message number n is always
		// offsets[n - 1].
		if (offsets != nullptr)
			offsets->push_back(off);
		off += kRecordHeaderSize + len;
	}
	return off;
}

bool
read_record(int fd, uint64_t off, uint32_t *len, std::vector<uint8_t> *payload)
{
	uint8_t h[kRecordHeaderSize];
	uint32_t want;
	// Cleared so that a false return with errno still 0 means damage or a short file;
	// jlog_ctx_read_message reports that as EIO.
	errno = 0;
	if (!read_exact(fd, h, sizeof h, off) || !decode_header(h, len, &want))
		return false;
	try {
		// At least one byte, so data() is a usable pointer for an empty message; the true length
		// is in *len.
		payload->resize(*len == 0 ? 1 : *len);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return false;
	}
	if (!read_exact(fd, payload->data(), *len, off + kRecordHeaderSize))
		return false;
	return crc32c(0, payload->data(), *len) == want;
}

const char *
error_text(jlog_err err)
{
	switch (err) {
	case JLOG_ERR_SUCCESS:
		return "Success";
	case JLOG_ERR_ILLEGAL_INIT:
		return "Illegal jlog_ctx_init() call";
	case JLOG_ERR_ILLEGAL_OPEN:
		return "Context already open";
	case JLOG_ERR_OPEN:
		return "Unable to open journal directory";
	case JLOG_ERR_NOTDIR:
		return "Journal path is not a directory";
	case JLOG_ERR_CREATE_PATHLEN:
		return "Journal path too long";
	case JLOG_ERR_CREATE_EXISTS:
		return "Journal already exists";
	case JLOG_ERR_CREATE_MKDIR:
		return "Unable to create journal directory";
	case JLOG_ERR_CREATE_META:
		return "Unable to create journal metastore";
	case JLOG_ERR_LOCK:
		return "Unable to lock journal";
	case JLOG_ERR_FILE_OPEN:
		return "Unable to open journal segment";
	case JLOG_ERR_FILE_READ:
		return "Unable to read journal segment";
	case JLOG_ERR_FILE_WRITE:
		return "Unable to write journal segment";
	case JLOG_ERR_FILE_SYNC:
		return "Unable to sync journal segment";
	case JLOG_ERR_META_OPEN:
		return "Unable to open journal metastore";
	case JLOG_ERR_ILLEGAL_WRITE:
		return "Journal not open for writing";
	case JLOG_ERR_ILLEGAL_CHECKPOINT:
		return "Journal not open for reading";
	case JLOG_ERR_ILLEGAL_LOGID:
		return "Illegal message position";
	case JLOG_ERR_SUBSCRIBER_EXISTS:
		return "Subscriber already exists";
	case JLOG_ERR_CHECKPOINT:
		return "Unable to store checkpoint";
	case JLOG_ERR_NOT_SUPPORTED:
		return "Operation not supported";
	case JLOG_ERR_MESSAGE_TOO_LARGE:
		return "Message too large";
	case JLOG_ERR_ILLEGAL_SUBSCRIBER:
		return "Illegal subscriber name";
	case JLOG_ERR_NO_MEMORY:
		return "Out of memory";
	case JLOG_ERR_INVALID_SUBSCRIBER:
		return "Invalid subscriber";
	case JLOG_ERR_CLOSE_LOGID:
		return "End of log segment";
	}
	// Reached only by values outside the enumeration. With no default case above, compilers can
	// warn about an enumerator left out.
	return "Unknown error";
}

} // namespace jlog_format
