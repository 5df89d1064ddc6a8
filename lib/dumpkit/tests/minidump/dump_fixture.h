// A Minidump over bytes held in memory, for tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "minidump_builder.h"

namespace dumpkit_test {

// Member order matters: stream points into bytes and dump reads from stream, so they must be
// initialised in this order and destroyed in reverse. Leave bytes unchanged while dump is in use.
struct LoadedDump {
	explicit LoadedDump(std::string bytes_in)
	    : bytes(std::move(bytes_in)), stream(bytes.data(), bytes.size()),
	      dump(stream)
	{}
	std::string bytes;
	dumpkit::ByteStream stream;
	dumpkit::Minidump dump;
};

// Tests that run once per byte order.
class BothOrders : public ::testing::TestWithParam<synth::Endian> {
protected:
	synth::Endian
	endian() const
	{
		return GetParam();
	}
};

inline std::string
OrderName(const ::testing::TestParamInfo<synth::Endian> &info)
{
	return info.param == synth::kLittle ? "Little" : "Big";
}

// Use at namespace scope with a suite derived from BothOrders; test names then end in /Little or
// /Big.
#define BOTH_BYTE_ORDERS(suite)                             \
	INSTANTIATE_TEST_SUITE_P(, suite,                   \
	    ::testing::Values(synth::kLittle, synth::kBig), \
	    ::dumpkit_test::OrderName)

} // namespace dumpkit_test
