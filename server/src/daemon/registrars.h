#pragma once
// The registrars that mox_subsystem_init calls: the models, then one route
// per configuration type. Each route registrar belongs to the subsystem that
// handles the type's events (tenancy, listeners, the object store's
// retention) and attaches its route with mox_route.

#define MOX_ROUTE_REGISTRAR(NAME) void _mox_i_register_##NAME##_1(void);
MOX_ROUTE_REGISTRAR(universe)
MOX_ROUTE_REGISTRAR(users)
MOX_ROUTE_REGISTRAR(project)
MOX_ROUTE_REGISTRAR(api_token)
MOX_ROUTE_REGISTRAR(attribute)
MOX_ROUTE_REGISTRAR(deduplication)
MOX_ROUTE_REGISTRAR(instance_retention)
MOX_ROUTE_REGISTRAR(limits)
MOX_ROUTE_REGISTRAR(listener)
MOX_ROUTE_REGISTRAR(project_retention)
MOX_ROUTE_REGISTRAR(query)
MOX_ROUTE_REGISTRAR(smtp)
MOX_ROUTE_REGISTRAR(report)
MOX_ROUTE_REGISTRAR(resource_override)
MOX_ROUTE_REGISTRAR(scrubber)
MOX_ROUTE_REGISTRAR(signup_pending)
MOX_ROUTE_REGISTRAR(signup_whitelist)
MOX_ROUTE_REGISTRAR(ssl)
MOX_ROUTE_REGISTRAR(symsrv)
MOX_ROUTE_REGISTRAR(token)
MOX_ROUTE_REGISTRAR(universe_retention)
MOX_ROUTE_REGISTRAR(watcher_new)
#undef MOX_ROUTE_REGISTRAR
