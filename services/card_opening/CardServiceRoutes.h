// Extending the reference card-opening service with more endpoints (the flow's page endpoints, for
// example). A route set-up runs once per service start, after the built-in routes are in place.
//
//   // in services/card_opening/SomethingRoutes.cpp
//   static brivan::service::RouteRegistrar registrar([](httplib::Server& server, brivan::service::CardService& s) {
//     server.Post("/web/sdk/api/x", [&s](const httplib::Request& req, httplib::Response& res) { ... });
//   });
//
// Threading: handlers run on the server's threads; use CardServiceState for shared state.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>

#include "services/card_opening/CardService.h"

struct sqlite3;

namespace brivan::service {

using RouteSetup = std::function<void(httplib::Server& server, CardService& service)>;

// Adds a set-up for every service started afterwards (process-wide).
void registerRouteSetup(RouteSetup setup);

struct RouteRegistrar {
  explicit RouteRegistrar(RouteSetup setup) { registerRouteSetup(std::move(setup)); }
};

// The service's database and the lock that guards it, for route handlers.
struct CardServiceState {
  std::mutex& mutex;
  sqlite3* database;
};
CardServiceState serviceState(CardService& service);

// Writes a JSON answer.
void sendJson(httplib::Response& res, int status, const platform::Json& body);

}  // namespace brivan::service
