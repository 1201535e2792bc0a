// The route table: every HTTP route of the host in one place, and the
// dispatcher the server calls for each request.
//
// Handlers are plain functions of the subsystems; the table decides the
// order, the access check and the answers of routes not built yet.
#pragma once

#include "host/http.hpp"

namespace quorvane::host {

class Services;

// Routes one request. Safe to call from many request threads at once.
void dispatch_request(Exchange& exchange, Services& services);

// The open-external route's logic: {"ok": true, "url": ...} or an error.
struct RouteAnswer {
  int status = 200;
  Json body;
};
RouteAnswer open_external(const Json& body);

}  // namespace quorvane::host
