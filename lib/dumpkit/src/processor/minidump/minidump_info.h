// The five small fixed-record streams: system information, exception,
// assertion, miscellaneous information and Dumpkit information.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "dumpkit/processor/minidump/minidump.h"

namespace dumpkit {

class MinidumpContext;

class MinidumpSystemInfo : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_SYSTEM_INFO_STREAM;
	explicit MinidumpSystemInfo(Minidump *minidump);
	~MinidumpSystemInfo() override;
	bool Read(uint32_t expected_size) override;

	// Null while valid_ is false, so callers can test the pointer and need no separate validity
	// check; the raw-record getters of the other classes here work the same way. The pointer leads
	// into this object and must not outlive it.
	const MDRawSystemInfo *
	system_info() const
	{
		return valid_ ? &system_info_ : nullptr;
	}
	// "windows", "mac", "linux", ... by platform; empty when unknown.
	std::string GetOS();
	// The service-pack text, cached (in the dump's arena); null on
	// failure.
	const std::pmr::string *GetCSDVersion();
	// The x86 vendor text, cached; null for other architectures.
	const std::string *GetCPUVendor();

private:
	MDRawSystemInfo system_info_{};
	// An optional tells a text that has not been stored yet from one that is stored but empty.
	std::optional<std::pmr::string> csd_version_;
	std::unique_ptr<std::string> cpu_vendor_;
};

class MinidumpException : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_EXCEPTION_STREAM;
	explicit MinidumpException(Minidump *minidump);
	~MinidumpException() override;
	bool Read(uint32_t expected_size) override;

	const MDRawExceptionStream *
	exception() const
	{
		return valid_ ? &exception_ : nullptr;
	}
	bool GetThreadID(uint32_t *thread_id) const;
	// The crashed thread's context, read on first request; owned here.
	MinidumpContext *GetContext();

private:
	// The context lives in the dump's arena; its destructor runs here.
	struct Destroy {
		// A default deleter would call delete on memory that belongs to the arena. Because the
		// operator is only declared here, unique_ptr can also hold MinidumpContext while that type
		// is still incomplete in this header.
		void operator()(MinidumpContext *context) const;
	};
	MDRawExceptionStream exception_{};
	std::unique_ptr<MinidumpContext, Destroy> context_;
};

class MinidumpAssertion : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_ASSERTION_INFO_STREAM;
	explicit MinidumpAssertion(Minidump *minidump)
	    : MinidumpStream(minidump)
	{}
	bool Read(uint32_t expected_size) override;

	const MDRawAssertionInfo *
	assertion() const
	{
		return valid_ ? &assertion_ : nullptr;
	}
	// Returns a copy, and an empty string when the stream is invalid. An empty result therefore
	// does not show whether the stream was read; a non-null assertion() does. The same goes for
	// function() and file().
	std::string
	expression() const
	{
		return valid_ ? expression_ : std::string();
	}
	std::string
	function() const
	{
		return valid_ ? function_ : std::string();
	}
	std::string
	file() const
	{
		return valid_ ? file_ : std::string();
	}

private:
	MDRawAssertionInfo assertion_{};
	std::string expression_;
	std::string function_;
	std::string file_;
};

class MinidumpMiscInfo : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_MISC_INFO_STREAM;
	explicit MinidumpMiscInfo(Minidump *minidump) : MinidumpStream(minidump)
	{}
	bool Read(uint32_t expected_size) override;

	const MDRawMiscInfo *
	misc_info() const
	{
		return valid_ ? &misc_info_ : nullptr;
	}
	// This getter and the three below return a reference without testing valid_, unlike
	// misc_info(), which gives null. Check misc_info() first to tell an unread stream from an
	// empty text. The reference is bound to the member, so its text changes if the member is
	// written again.
	const std::string &
	standard_name() const
	{
		return standard_name_;
	}
	const std::string &
	daylight_name() const
	{
		return daylight_name_;
	}
	const std::string &
	build_string() const
	{
		return build_string_;
	}
	const std::string &
	dbg_bld_str() const
	{
		return dbg_bld_str_;
	}

private:
	MDRawMiscInfo misc_info_{};
	std::string standard_name_;
	std::string daylight_name_;
	std::string build_string_;
	std::string dbg_bld_str_;
};

class MinidumpDumpkitInfo : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_DUMPKIT_INFO_STREAM;
	explicit MinidumpDumpkitInfo(Minidump *minidump)
	    : MinidumpStream(minidump)
	{}
	bool Read(uint32_t expected_size) override;

	const MDRawDumpkitInfo *
	dumpkit_info() const
	{
		return valid_ ? &dumpkit_info_ : nullptr;
	}
	bool GetDumpThreadID(uint32_t *thread_id) const;
	bool GetRequestingThreadID(uint32_t *thread_id) const;

private:
	MDRawDumpkitInfo dumpkit_info_{};
};

} // namespace dumpkit
