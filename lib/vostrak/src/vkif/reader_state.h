// The reader's shared state and the record one read works through: the
// section decoders (decode.cc) and the file walk (reader.cc) are its two
// halves. Internal to the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vkif.pb-c.h"
#include "vkif/bz_scratch.h"
#include "vostrak/model.h"
#include "vostrak/vkif.h"

// Per handle: the ids a file's sections refer to each other by, and the
// decompressor's work memory its sections share.
struct vkif_deserialize_state {
	std::unordered_map<uint64_t, std::string> rsym_lut;
	std::unordered_map<uint64_t, std::string> rvar_lut;
	// The last variable read at each depth, which a variable one deeper
	// belongs to. Keyed, not indexed: a depth is a number from the file.
	std::unordered_map<uint32_t, variable_t *> owners;
	vkif_bz_scratch bz;
};

namespace vkif_reading {

template <typename T>
inline T *
zalloc()
{
	void *p = vkif_mem()->malloc(sizeof(T));
	if (p != nullptr)
		std::memset(p, 0, sizeof(T));
	return static_cast<T *>(p);
}

inline char *
dup(const char *s)
{
	return s == nullptr ? nullptr : vkif_mem()->str_dup(s);
}

inline char *
dup_nonempty(const char *s)
{
	return s == nullptr || *s == '\0' ? nullptr : dup(s);
}

// A bounded cursor over one decoded payload.
struct Cursor {
	const uint8_t *p;
	const uint8_t *end;

	bool
	done() const
	{
		return p >= end;
	}

	bool
	text(const char **out)
	{
		const void *nul =
		    std::memchr(p, 0, static_cast<size_t>(end - p));
		if (nul == nullptr) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable find null terminator for string.");
			return false;
		}
		*out = reinterpret_cast<const char *>(p);
		p = static_cast<const uint8_t *>(nul) + 1;
		return true;
	}

	bool
	bytes(void *out, size_t n)
	{
		if (static_cast<size_t>(end - p) < n)
			return false;
		// An empty destination may have no buffer at all (an empty
		// vector's data()).
		if (n != 0)
			std::memcpy(out, p, n);
		p += n;
		return true;
	}
};

struct Reader {
	vkif_handle_t *h;
	vexlund_t *vx;
	vkif_deserialize_state *d;
	// False when only checking that a file reads: its logs are not kept
	// (the decoded logs are process-wide).
	bool keep_logs = true;
	// The part of the file that did not read, when read() failed.
	const char *failed = nullptr;
	// A thread named a symbol id the symbols do not give.
	bool missing_symbol = false;

	bool position(uint64_t offset);
	bool payload(const vkif_section_t &sd, std::string *out);
	void rest(std::string *out);
	bool decompressed(const vkif_section_t &sd, const std::string &in,
	    uint64_t expected, std::string *out);

	bool symbols(const vkif_section_t &sd, const std::string &b);
	bool kv_strings(const vkif_section_t &sd, const std::string &b);
	bool kv_ints(const vkif_section_t &sd, const std::string &b);
	bool tags(const vkif_section_t &sd, const std::string &b);
	bool classifiers(const vkif_section_t &sd, const std::string &b);
	bool labels(const vkif_section_t &sd, const std::string &b);
	bool signature_json(const vkif_section_t &sd, const std::string &b);
	bool metadata(const vkif_section_t &sd, const std::string &b);
	bool memmap(const vkif_section_t &sd, const std::string &b);
	bool annotations(const vkif_section_t &sd, const std::string &b);
	bool logs(const vkif_section_t &sd, const std::string &b);
	// The blobs of a thread section, decompressed, in file order: the
	// fault threads, the other threads, then (with_globals) the global
	// variables.
	enum class Blob { fault, other, globals };
	bool thread_blobs(const vkif_section_t &sd, const std::string &b,
	    bool verbose, bool with_globals,
	    const std::function<bool(const std::string &, Blob)> &fn);
	bool threads(
	    const vkif_section_t &sd, const std::string &b, bool verbose);
	bool summary_thread(const std::string &blob, bool fault);
	bool verbose_thread(const std::string &blob, bool fault);
	bool globals(const std::string &blob);
	mm_variable_t *variable_data(const VariableData *m);
	bool parse_globals(
	    const GlobalList *list, vostrak_variable_context_t ctx);
	bool parse_variable(const vostrak_variable_context_t &ctx,
	    const Variable *m, const char *obj, const char *cu);
	bool chain();
	bool file(const vkif_section_t &sd, const std::string &b);
	bool damaged_file(
	    const vkif_section_t &sd, const std::string &b, uint64_t at);
	bool read();
};

inline Cursor
cursor(const std::string &b)
{
	auto *p = reinterpret_cast<const uint8_t *>(b.data());
	return Cursor{p, p + b.size()};
}

} // namespace vkif_reading
