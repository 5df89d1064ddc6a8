// Asset cache files: the type and global-variable caches of objects kept
// in "VXAF" files beside or apart from the objects, mapped and used in
// place.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "dwarf/gv_cache.h"
#include "dwarf/type_cache.h"
#include "rovar/bf.h"
#include "rovar/gv_query.h"
#include "rovar/vx.h"

struct vx_process;

enum : size_t {
	VX_ASSET_HEADER_SIZE = 4156,
	VX_ASSET_SECTION_HEADER_SIZE = 20
};

enum vx_asset_file_mode {
	VX_ASSET_MODE_READ_ONLY = 0,
	VX_ASSET_MODE_READ_WRITE = 1
};

enum : uint64_t {
	VX_ASSET_SECTION_TYPE_CACHE = 1,
	VX_ASSET_SECTION_GV_CACHE = 2
};

struct vx_asset_section_context {
	uint64_t code;
	uint32_t version;
	size_t (*size)(void *closure);
	bool (*write)(void *destination, void *closure);
	void *closure;
};

struct vx_asset_section_data {
	uint64_t code;
	uint32_t version;
	uint64_t length;
	const uint8_t *data;
};

struct vx_asset_file {
	char path[4096];
	int fd;
	uint8_t *mmap;
	size_t length;     // bytes of the file in use
	size_t map_length; // bytes mapped (more after a section was removed)
	vx_asset_file_mode mode;
	std::vector<vx_asset_section_context> write;
	// Earlier, smaller mappings of the file, kept until close: caches loaded
	// from the file keep pointing into them after the file grew.
	std::vector<std::pair<uint8_t *, size_t>> retired;
	uint64_t loaded; // section codes loaded from this file
};

struct vx_gvc;

struct vx_asset_gv_record {
	std::string object; // empty: the executable
	std::vector<std::string> cus;
	vx_gvc *cache;
};

struct vx_asset {
	vx_process *process;
	uint64_t loaded;
	std::vector<vx_asset_file *> files;
	struct {
		std::vector<vx_asset_gv_record>
		    loaded; // by object name, first wins
		std::list<vx_asset_gv_record> pending;
		std::vector<vx_gvc *> caches;
		// Images of the caches built at run time, which they read in
		// place.
		std::vector<uint8_t *> images;
	} globals;
	vx_tc type_cache;
};

struct vx_asset_key {
	vx_bf *bf;
	std::vector<std::string> suffixes;
	std::string manual_dir;  // empty: none; shorter than 4,096 characters
	std::string manual_path; // empty: none; shorter than 4,096 characters
	vx_asset_file_mode mode;
};

bool vx_asset_init(vx_asset *asset);
void vx_asset_process(vx_asset *asset, vx_process *process);
void vx_asset_close(vx_asset *asset);
vx_asset *vx_asset_monolithic_instance(void);
bool vx_asset_monolithic_init(const vx_config *config);
vx_tc *vx_asset_type_cache(vx_asset *asset);

bool vx_asset_key_init(vx_asset_key *key);
void vx_asset_key_destroy(vx_asset_key *key);
bool vx_asset_key_suffix_add(vx_asset_key *key, const char *suffix);
bool vx_asset_key_manual_dir_set(vx_asset_key *key, const char *path);
bool vx_asset_key_manual_path_set(vx_asset_key *key, const char *path);
void vx_asset_key_bf_set(vx_asset_key *key, vx_bf *bf);
void vx_asset_key_mode_set(vx_asset_key *key, vx_asset_file_mode mode);

bool vx_asset_load(vx_asset *asset, uint64_t codes, vx_asset_key *key);
bool vx_asset_file_section_add(
    vx_asset_file *file, const vx_asset_section_context *context);
bool vx_asset_file_write(vx_asset_file *file);
void vx_asset_file_close(vx_asset_file *file);
const char *vx_asset_section_name(uint64_t code);

struct vx_am_file_iterator {
	vx_asset_file *file;
	uint64_t header; // offset of the current section
	uint64_t codes;
	bool section_removed;
	bool started;
};
struct vx_am_iterator {
	vx_asset *asset;
	uint32_t file_index;
	vx_am_file_iterator file_iter;
	uint64_t codes;
};

void vx_am_file_iterator_init(
    vx_am_file_iterator *it, vx_asset_file *file, uint64_t codes);
bool vx_am_file_iterator_next(
    vx_am_file_iterator *it, vx_asset_section_data *out);
bool vx_am_iterator_init(vx_am_iterator *it, vx_asset *asset, uint64_t codes);
bool vx_am_iterator_next(vx_am_iterator *it, vx_asset_section_data *out);
bool vx_asset_file_section_remove(vx_am_file_iterator *it);
bool vx_asset_section_remove(vx_am_iterator *it);

bool vx_asset_gv_register(vx_asset *asset, const vx_config_load *load);

enum vx_asset_gv_cache_type {
	VX_ASSET_GV_CACHE_ALL = 0,
	VX_ASSET_GV_CACHE_SINGLE = 1,
	VX_ASSET_GV_CACHE_NONE = 2
};
enum vx_asset_gv_state {
	VX_ASSET_GV_STATE_INIT = 0,
	VX_ASSET_GV_STATE_DISK = 1,
	VX_ASSET_GV_STATE_RUNTIME = 2
};
enum vx_asset_gv_iterator_result {
	VX_ASSET_GV_ITERATOR_OK = 0,
	VX_ASSET_GV_ITERATOR_ERROR = 1,
	VX_ASSET_GV_ITERATOR_DONE = 2,
};
enum vx_asset_gv_load_result {
	VX_ASSET_GV_LOAD_OK = 0,
	VX_ASSET_GV_LOAD_NONE = 1,
	VX_ASSET_GV_LOAD_ERROR = 2
};

struct vx_asset_gv_iterator {
	vx_asset *asset;
	vx_gv_query query;
	vx_asset_gv_cache_type cache_type;
	uint32_t ix;
	bool match;
	bool open; // gvc_iter is initialised
	vx_asset_gv_state state;
	vx_gvc_iterator gvc_iter;
};

bool vx_asset_gv_iterator_init(
    vx_asset_gv_iterator *it, vx_asset *asset, const vx_gv_query *query);
vx_asset_gv_iterator_result vx_asset_gv_iterator_next(
    vx_asset_gv_iterator *it, vx_gvc_iterator_entry *out);
void vx_asset_gv_iterator_deinit(vx_asset_gv_iterator *it);
