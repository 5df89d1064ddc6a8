#pragma once
// One block of a kind that a thread keeps for its next use: the block an
// ended report, request or session gives back is taken by the next one made
// on the same thread (each kind's making and ending run on the same unit).
// A block given back while one is kept is released at once, as is the kept
// one when the thread ends.

#include <stdlib.h>

template <typename T>
void
rvl_spare_free(T *block)
{
	free(block);
}

template <typename T, void (*Release)(T *) = rvl_spare_free<T>>
class rvl_spare {
public:
	rvl_spare() = default;
	rvl_spare(const rvl_spare &) = delete;
	rvl_spare &operator=(const rvl_spare &) = delete;
	~rvl_spare()
	{
		if (kept_ != nullptr)
			Release(kept_);
	}

	// The kept block, its bytes as its last user left them, or null when
	// none is kept: the caller then makes one.
	T *
	take()
	{
		T *block = kept_;
		kept_ = nullptr;
		return block;
	}

	void
	give_back(T *block)
	{
		if (kept_ == nullptr)
			kept_ = block;
		else
			Release(block);
	}

private:
	T *kept_ = nullptr;
};
