// The registration walk of mox_subsystem_init, in an explicit order: models
// before routes (linker sections would lose registrars that live in static
// libraries).

#include "daemon/registrars.h"
#include "mox/configuration/types.h"

mox_registrar_t *const mox_models_section[] = {
    mox_model_configuration_register,
    nullptr,
};

mox_registrar_t *const mox_objects_section[] = {
    _mox_i_register_universe_1,
    _mox_i_register_users_1,
    _mox_i_register_project_1,
    _mox_i_register_api_token_1,
    _mox_i_register_attribute_1,
    _mox_i_register_deduplication_1,
    _mox_i_register_instance_retention_1,
    _mox_i_register_limits_1,
    _mox_i_register_listener_1,
    _mox_i_register_project_retention_1,
    _mox_i_register_query_1,
    _mox_i_register_smtp_1,
    _mox_i_register_report_1,
    _mox_i_register_resource_override_1,
    _mox_i_register_scrubber_1,
    _mox_i_register_signup_pending_1,
    _mox_i_register_signup_whitelist_1,
    _mox_i_register_ssl_1,
    _mox_i_register_symsrv_1,
    _mox_i_register_token_1,
    _mox_i_register_universe_retention_1,
    _mox_i_register_watcher_new_1,
    nullptr,
};
