// The job routes: GET /api/jobs/{id} and GET /api/jobs, for any session within its reach.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/jobstatus/records.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::store {
class HierarchyRepo;
class JobRepo;
}  // namespace vestrion::store

namespace vestrion::api::jobstatus {

// Register serves the job routes.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct JobRoutes {
  store::JobRepo& Jobs;
  store::HierarchyRepo& Hierarchy;
};

// GetJob answers one job within the caller's reach (also the keyed API's job route).
base::Result<handler::Answer> GetJob(const JobRoutes& d, httpserver::Request& r);

}  // namespace vestrion::api::jobstatus
