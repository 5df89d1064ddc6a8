// Names of symbol records that many records share: a module's functions
// often repeat the same long qualified names (every unit that includes a
// header defines its inline functions again), so the module keeps each
// distinct name once in a pool and its records refer to it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace dumpkit {

// Each distinct text once; the texts stay where they are until the pool is
// destroyed.
class NamePool {
public:
	const std::string &
	Intern(std::string_view text)
	{
		auto it = names_.find(text);
		if (it == names_.end())
			it = names_.emplace(text).first;
		return *it;
	}
	size_t
	size() const
	{
		return names_.size();
	}

private:
	struct Hash {
		using is_transparent = void;
		size_t
		operator()(std::string_view s) const
		{
			return std::hash<std::string_view>()(s);
		}
	};
	std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// A record's name: either its own text or a reference to a pool's text.
// Whoever holds pooled names keeps their pool alive.
class PooledName {
public:
	PooledName() = default;
	PooledName(std::string text) : own_(std::move(text)) {}
	PooledName(const char *text) : own_(text) {}

	const std::string &
	str() const
	{
		return pooled_ != nullptr ? *pooled_ : own_;
	}
	operator const std::string &() const { return str(); }
	operator std::string_view() const { return str(); }
	const char *
	c_str() const
	{
		return str().c_str();
	}
	bool
	empty() const
	{
		return str().empty();
	}
	size_t
	size() const
	{
		return str().size();
	}
	bool
	pooled() const
	{
		return pooled_ != nullptr;
	}

	// From now on the name refers to the pool's copy of its text.
	void
	MoveTo(NamePool *pool)
	{
		if (pooled_ == nullptr) {
			pooled_ = &pool->Intern(own_);
			std::string().swap(own_);
		} else {
			pooled_ = &pool->Intern(*pooled_);
		}
	}

	friend bool
	operator==(const PooledName &a, std::string_view b)
	{
		return std::string_view(a.str()) == b;
	}
	friend bool
	operator<(const PooledName &a, const PooledName &b)
	{
		return a.str() < b.str();
	}
	friend std::string
	operator+(const PooledName &a, std::string_view b)
	{
		std::string out = a.str();
		out += b;
		return out;
	}
	friend std::ostream &
	operator<<(std::ostream &os, const PooledName &n)
	{
		return os << n.str();
	}

private:
	std::string own_;
	const std::string *pooled_ = nullptr;
};

} // namespace dumpkit
