#pragma once
// The installation identity (rvl_license_subsystem_init in subsystems.h).

// The 36-character lowercase UUID text; valid for the life of the process.
const char *rvl_license_uuid_string_get(void);
