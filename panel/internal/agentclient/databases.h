// The panel's operations on the agent's Databases handler group, the agent methods for MariaDB and MongoDB
// databases and users, and phpMyAdmin. Operation X sends the agent method X; its records rpc::XReq and
// rpc::XResp, and what it does, are in pkg/rpc/messages_databases.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// DatabasesInterface is the seam to the Databases group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class DatabasesInterface {
 public:
  // Virtual because a backend may be owned through this base, and deleting it through a
  // DatabasesInterface pointer would otherwise be undefined behaviour.
  virtual ~DatabasesInterface() = default;

  // Failure comes back inside the Result, so a caller tests it before reading the record. Calling
  // needs the complete record types, which pkg/rpc/messages_databases.h provides.
  virtual base::Result<rpc::CreateDBUserResp> CreateDBUser(const base::Context& ctx,
                                                           const rpc::CreateDBUserReq& req) = 0;
  // Has a name of its own instead of overloading CreateDBUser, because the operation's name
  // selects the agent method: one name here stands for one method on the wire.
  virtual base::Result<rpc::CreateDBUserNamedResp> CreateDBUserNamed(
      const base::Context& ctx, const rpc::CreateDBUserNamedReq& req) = 0;
  virtual base::Result<rpc::CreateDatabaseResp> CreateDatabase(const base::Context& ctx,
                                                               const rpc::CreateDatabaseReq& req) = 0;
  virtual base::Result<rpc::CreateMongoDBResp> CreateMongoDB(const base::Context& ctx,
                                                             const rpc::CreateMongoDBReq& req) = 0;
  // If a status operation is listed in kStatusReads, StatusReadsTest requires its name to match a
  // catalogue entry marked for the seam. Renaming one therefore means changing the catalogue and
  // that list as well.
  virtual base::Result<rpc::DBStatusResp> DBStatus(const base::Context& ctx, const rpc::DBStatusReq& req) = 0;
  virtual base::Result<rpc::DropDBUserResp> DropDBUser(const base::Context& ctx,
                                                       const rpc::DropDBUserReq& req) = 0;
  virtual base::Result<rpc::DropDBUserNamedResp> DropDBUserNamed(const base::Context& ctx,
                                                                 const rpc::DropDBUserNamedReq& req) = 0;
  // With the dialed client, an error from the agent keeps its code: code handler_error with text
  // "no such database" reads "handler_error: no such database", and As on rpc::Error gives the
  // code alone.
  virtual base::Result<rpc::DropDatabaseResp> DropDatabase(const base::Context& ctx,
                                                           const rpc::DropDatabaseReq& req) = 0;
  virtual base::Result<rpc::DropMongoDBResp> DropMongoDB(const base::Context& ctx,
                                                         const rpc::DropMongoDBReq& req) = 0;
  virtual base::Result<rpc::GrantDBPrivilegesResp> GrantDBPrivileges(
      const base::Context& ctx, const rpc::GrantDBPrivilegesReq& req) = 0;
  // A new operation in this class leaves every backend of the group abstract until it is
  // implemented there. It also needs its line in pkg/rpc/methods.inc: the test that calls every
  // operation walks that catalogue, not this class, and would not notice one missing from it.
  virtual base::Result<rpc::InstallMariaDBResp> InstallMariaDB(const base::Context& ctx,
                                                               const rpc::InstallMariaDBReq& req) = 0;
  virtual base::Result<rpc::InstallMongoDBResp> InstallMongoDB(const base::Context& ctx,
                                                               const rpc::InstallMongoDBReq& req) = 0;
  virtual base::Result<rpc::InstallPhpMyAdminResp> InstallPhpMyAdmin(
      const base::Context& ctx, const rpc::InstallPhpMyAdminReq& req) = 0;
  // A caller can limit a single call by passing a context from base::WithTimeout, as the client's
  // tests do with 30s for CreateAccount.
  virtual base::Result<rpc::ListUserDatabasesResp> ListUserDatabases(
      const base::Context& ctx, const rpc::ListUserDatabasesReq& req) = 0;
  virtual base::Result<rpc::MongoStatusResp> MongoStatus(const base::Context& ctx,
                                                         const rpc::MongoStatusReq& req) = 0;
  virtual base::Result<rpc::PhpMyAdminStatusResp> PhpMyAdminStatus(const base::Context& ctx,
                                                                   const rpc::PhpMyAdminStatusReq& req) = 0;
  virtual base::Result<rpc::RemovePhpMyAdminResp> RemovePhpMyAdmin(const base::Context& ctx,
                                                                   const rpc::RemovePhpMyAdminReq& req) = 0;
  virtual base::Result<rpc::RevokeDBPrivilegesResp> RevokeDBPrivileges(
      const base::Context& ctx, const rpc::RevokeDBPrivilegesReq& req) = 0;
  virtual base::Result<rpc::SetDBUserLimitsResp> SetDBUserLimits(const base::Context& ctx,
                                                                 const rpc::SetDBUserLimitsReq& req) = 0;
  virtual base::Result<rpc::SetDBUserLockedResp> SetDBUserLocked(const base::Context& ctx,
                                                                 const rpc::SetDBUserLockedReq& req) = 0;
  virtual base::Result<rpc::SetDBUserNamedPasswordResp> SetDBUserNamedPassword(
      const base::Context& ctx, const rpc::SetDBUserNamedPasswordReq& req) = 0;
  virtual base::Result<rpc::SetDBUserPasswordResp> SetDBUserPassword(
      const base::Context& ctx, const rpc::SetDBUserPasswordReq& req) = 0;
  // The request is taken by reference, so a temporary built in the call lives only until the full
  // expression ends. A backend that needs the request after returning must copy it.
  virtual base::Result<rpc::SetMongoPasswordResp> SetMongoPassword(const base::Context& ctx,
                                                                   const rpc::SetMongoPasswordReq& req) = 0;
};

}  // namespace vestrion::agentclient
