// Library start-up, logging, error texts, system queries and the random
// generator.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asset.h"
#include "rovar/bf.h"
#include "rovar/target/target.h"
#include "rovar/unwind.h"
#include "rovar/vx.h"

vx_config vx_config_global = {
    .log_mask = ~0u,
    .log = vx_log_default,
    .asset_path = nullptr,
    .load_assets = false,
    .flags = 0,
    .map = {nullptr, nullptr, 0},
    .random = {false, 0},
};

namespace {

// Holds 4096 until vx_init asks the system; vx_init falls back to the same value when sysconf
// reports nothing usable.
size_t page_size = 4096;

enum : unsigned { UNAME_CACHED = 0x1, UNAME_FAILED = 0x2 };
// A successful uname call is made once and its record reused. A failure is remembered too, so
// later queries return null without trying again until vx_init clears the state.
struct {
	struct utsname record;
	unsigned state;
} uname_cache;

qf_rand_mt64 rand_state;

// The text of the last vx_error_message call; the next call replaces it.
char *error_text;

} // namespace

void
vx_log_default(unsigned level, const char *format, ...)
{
	// Flushing stdout first keeps buffered program output ahead of the message when both streams
	// go to one terminal.
	fflush(stdout);
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

// Starts the subsystems first, then applies the configuration. With a null config it returns true
// early: vx_config_global stays as it is, the random state is not seeded and the asset subsystem
// is not started. A config without a log function gets vx_log_default written into the caller's
// own struct.
bool
vx_init(vx_config *config)
{
	long ps = sysconf(_SC_PAGESIZE);
	page_size = ps > 0 ? static_cast<size_t>(ps) : 4096;
	memset(&uname_cache, 0, sizeof uname_cache);
	if (!vx_bf_init() || !vx_target_init() || !vx_unwind_init())
		return false;
	if (config == nullptr)
		return true;
	if (config->log == nullptr)
		config->log = vx_log_default;
	// The asset start-up below is handed the global copy, so the copy has to be filled before it.
	vx_config_global = *config;
	uint64_t seed = config->random.seed;
	if (!config->random.set && !vx_misc_get_rand_seed(&seed)) {
		vx_log_warning("No random seed supplied and failed to get seed "
		               "from system.\n");
		return false;
	}
	vx_misc_init_rand_state(seed);
	if (!vx_asset_monolithic_init(&vx_config_global)) {
		vx_log_warning("Failed to initialize asset subsystem\n");
		return false;
	}
	return true;
}

size_t
vx_md_pagesize(void)
{
	return page_size;
}

const char *
vx_md_uname(vx_md_utsname which)
{
	if (uname_cache.state & UNAME_FAILED) {
		vx_log_debug("previous call to uname failed\n");
		return nullptr;
	}
	if (!(uname_cache.state & UNAME_CACHED)) {
		if (uname(&uname_cache.record) != 0) {
			uname_cache.state |= UNAME_FAILED;
			vx_log_debug("uname failed\n");
			return nullptr;
		}
		uname_cache.state |= UNAME_CACHED;
	}
	switch (which) {
	case VX_MD_SYSNAME:
		return uname_cache.record.sysname;
	case VX_MD_NODENAME:
		return uname_cache.record.nodename;
	case VX_MD_RELEASE:
		return uname_cache.record.release;
	case VX_MD_VERSION:
		return uname_cache.record.version;
	case VX_MD_MACHINE:
		return uname_cache.record.machine;
	}
	vx_log_debug("unknown type: %d\n", static_cast<int>(which));
	return nullptr;
}

const char *
vx_strerror(int errnum)
{
	static thread_local char buffer[1024];
	// The GNU form may return a static text instead of filling the buffer.
	return strerror_r(errnum, buffer, sizeof buffer);
}

// The result is never null: a missing error or message, or a failed allocation, gives an empty
// string. The text belongs to this function and callers must not free it. A code of 4096 is
// appended as ": 0x1000".
const char *
vx_error_message(const vx_error *error)
{
	free(error_text);
	error_text = nullptr;
	if (error == nullptr || error->message == nullptr)
		return "";
	int n = error->error == 0
	    ? asprintf(&error_text, "%s: 0", error->message)
	    : asprintf(
	          &error_text, "%s: %#" PRIx64, error->message, error->error);
	if (n < 0) {
		error_text = nullptr;
		return "";
	}
	return error_text;
}

bool
vx_misc_get_rand_seed(uint64_t *seed)
{
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vx_log_warning(
		    "failed to open /dev/urandom: %s\n", vx_strerror(errno));
		return false;
	}
	uint8_t bytes[8] = {};
	size_t got = 0;
	while (got < sizeof bytes) {
		ssize_t n = read(fd, bytes + got, sizeof bytes - got);
		if (n > 0) {
			got += static_cast<size_t>(n);
		} else if (n == 0) {
			break;
		} else if (errno == EINTR) {
			// A signal interrupted the read before any byte arrived, so it is simply repeated.
			continue;
		} else if (errno == EAGAIN && got > 0) {
			break;
		} else {
			vx_log_warning("failed to read /dev/urandom: %s\n",
			    vx_strerror(errno));
			close(fd);
			return false;
		}
	}
	if (close(fd) != 0)
		vx_log_error(
		    "failed to close /dev/urandom: %s\n", vx_strerror(errno));
	memcpy(seed, bytes, sizeof *seed);
	return true;
}

// Fills the 312 state words by the MT19937-64 recurrence, each word depending on the one before
// it, so equal seeds give equal sequences. Setting the index to 312 marks the words as used up,
// which makes the first vx_misc_rand call mix them before drawing.
void
vx_misc_init_rand_state(uint64_t seed)
{
	rand_state.mt[0] = seed;
	for (unsigned i = 1; i < 312; i++)
		rand_state.mt[i] = 6364136223846793005ULL *
		        (rand_state.mt[i - 1] ^ (rand_state.mt[i - 1] >> 62)) +
		    i;
	rand_state.index = 312;
}

uint64_t
vx_misc_rand(void)
{
	constexpr uint64_t upper = 0xFFFFFFFF80000000ULL, lower = 0x7FFFFFFFULL;
	uint64_t *mt = rand_state.mt;
	if (rand_state.index >= 312) {
		// The update runs in place and in ascending order, and it relies on that: from i = 156 on,
		// the index (i + 156) % 312 wraps to words already renewed in this pass, and i = 311 takes
		// its low bits from the new mt[0].
		for (unsigned i = 0; i < 312; i++) {
			uint64_t x =
			    (mt[i] & upper) | (mt[(i + 1) % 312] & lower);
			uint64_t xa = x >> 1;
			if (x & 1)
				xa ^= 0xB5026F5AA96619E9ULL;
			mt[i] = mt[(i + 156) % 312] ^ xa;
		}
		rand_state.index = 0;
	}
	uint64_t x = mt[rand_state.index++];
	// Tempering works on the drawn copy only; the stored word must stay untempered for the next
	// round.
	x ^= (x >> 29) & 0x5555555555555555ULL;
	x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
	x ^= (x << 37) & 0xFFF7EEE000000000ULL;
	x ^= x >> 43;
	return x;
}

// MurmurHash64A; rovar links nothing of the server, so it keeps its own copy.
uint64_t
vx_murmur64a(const void *key, size_t len, uint64_t seed)
{
	constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
	constexpr int r = 47;
	uint64_t h = seed ^ (len * m);
	const uint8_t *p = static_cast<const uint8_t *>(key);
	// Rounds the length down to whole 8-byte blocks: for 13 bytes the loop takes 8 and leaves 5
	// for the switch.
	const uint8_t *end = p + (len & ~size_t{7});
	for (; p != end; p += 8) {
		uint64_t k;
		memcpy(&k, p, 8);
		k *= m;
		k ^= k >> r;
		k *= m;
		h ^= k;
		h *= m;
	}
	// The loop has left p at the tail. With 5 bytes over, entry is at case 5 and falls through to
	// case 1, folding in p[4] down to p[0] before one multiplication. A length divisible by 8
	// matches no case and skips that multiplication.
	switch (len & 7) {
	case 7:
		h ^= uint64_t(p[6]) << 48;
		[[fallthrough]];
	case 6:
		h ^= uint64_t(p[5]) << 40;
		[[fallthrough]];
	case 5:
		h ^= uint64_t(p[4]) << 32;
		[[fallthrough]];
	case 4:
		h ^= uint64_t(p[3]) << 24;
		[[fallthrough]];
	case 3:
		h ^= uint64_t(p[2]) << 16;
		[[fallthrough]];
	case 2:
		h ^= uint64_t(p[1]) << 8;
		[[fallthrough]];
	case 1:
		h ^= uint64_t(p[0]);
		h *= m;
	}
	h ^= h >> r;
	h *= m;
	h ^= h >> r;
	return h;
}
