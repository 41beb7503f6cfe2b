/* Keeps a tenant's vhost to what its account may do, where mpm-itk and the pool's socket cannot.
 *
 * .htaccess: under mpm-itk a child reads the .htaccess files of a request before it switches to
 * the vhost's user, with the right to read any file. A tenant's .htaccess that is a link to
 * another account's file or to a system file would be parsed with that right: its lines applied
 * to the tenant's requests (another site's SetEnv secrets among them) and its first word written
 * to the tenant's own error log ("Invalid command 'root:$y$...'"). The file is opened without
 * following a link in its last element and its owner is checked on the opened file, so a link or
 * a swap between the check and the read never gets another file parsed; a directory link in the
 * path leads only to files whose owner is checked the same way. A file that fails answers 403,
 * as an unreadable .htaccess does.
 *
 * File tests: what a tenant's .htaccess asks of the file system before that switch (<If> and
 * SetEnvIfExpr tests such as -f, <IfFile>, the .htaccess files themselves) would be answered
 * with the child's rights, which read every directory: a tenant could tell whether any path of
 * another account exists. From the moment the request's vhost is known until mpm-itk switches,
 * the child touches files as the account (file system ids, its one group, no capability that
 * overrides file modes); a request that ends before the switch gives the child its own back.
 *
 * FastCGI parameters: PHP-FPM applies PHP_VALUE and PHP_ADMIN_VALUE over the pool's own settings
 * (open_basedir, disable_functions, extensions), and they stay in the worker. No ordering of
 * configuration sections can undo what a tenant sets (an <If> nested one level deeper is merged
 * later), so after every other module's fixups the two variables are dropped and the
 * ProxyFCGISetEnvIf rules of the request are replaced by mod_proxy_fcgi's defaults.
 *
 * Apache's own pages: the status, information and manager pages show every tenant's requests
 * and the server's configuration; no vhost serves them, whatever handler a tenant sets.
 *
 * The visitor's address: nginx passes it on in X-Real-IP, which mod_remoteip takes for the
 * client's address. Every process of the host reaches Apache's port, a tenant's PHP among them,
 * so the header counts only on a request that carries the proxy key, which nginx's vhosts send
 * from a file only root reads; on any other request it is dropped, and the key never goes on to
 * a handler, PHP or a tenant's configuration.
 *
 *   VestrionTenant 28001     (per vhost: the account's uid, also its gid; vhosts without it are
 *                             left alone)
 *   VestrionProxyKey <key>   (server-wide: 32 to 128 letters, digits, '-' or '_')
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Apache's headers need httpd.h first. */
#include "httpd.h"

#include "apr_strings.h"
#include "http_config.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"

extern module AP_MODULE_DECLARE_DATA vestrion_tenant_module;

/* Larger than any .htaccess a plugin writes; a bigger file is refused, not read into memory. */
#define MAX_HTACCESS_BYTES (8 * 1024 * 1024)

/* The header that carries nginx's proxy key, and the one with the visitor's address that
 * mod_remoteip reads (RemoteIPHeader in the host's vestrion.conf). */
#define PROXY_KEY_HEADER "X-Vestrion-Proxy"
#define ADDRESS_HEADER "X-Real-IP"

typedef struct {
  int set;
  uid_t owner;
  const char *proxy_key; /* NULL: no request proves that it came through nginx */
} owner_config;

typedef struct {
  const char *data;
  apr_size_t len;
  apr_size_t pos;
} text_reader;

static void *create_server_config(apr_pool_t *p, server_rec *s) {
  (void)s;
  return apr_pcalloc(p, sizeof(owner_config));
}

static void *merge_server_config(apr_pool_t *p, void *base, void *add) {
  const owner_config *outer = base;
  owner_config *merged = apr_pmemdup(p, add, sizeof(owner_config)); /* a vhost has its own owner or none */
  if (merged->proxy_key == NULL) merged->proxy_key = outer->proxy_key;
  return merged;
}

static const char *set_owner(cmd_parms *cmd, void *dummy, const char *arg) {
  (void)dummy;
  owner_config *conf = ap_get_module_config(cmd->server->module_config, &vestrion_tenant_module);
  char *end = NULL;
  errno = 0;
  const unsigned long uid = strtoul(arg, &end, 10);
  if (errno != 0 || end == arg || *end != '\0' || uid == 0 || uid > 0xfffffffeUL) {
    return "VestrionTenant takes a numeric uid other than 0";
  }
  conf->set = 1;
  conf->owner = (uid_t)uid;
  return NULL;
}

static int is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

static const char *set_proxy_key(cmd_parms *cmd, void *dummy, const char *arg) {
  (void)dummy;
  owner_config *conf = ap_get_module_config(cmd->server->module_config, &vestrion_tenant_module);
  const size_t len = strlen(arg);
  int valid = len >= 32 && len <= 128;
  for (size_t i = 0; valid && i < len; ++i) valid = is_key_char(arg[i]);
  if (!valid) return "VestrionProxyKey takes 32 to 128 letters, digits, '-' or '_'";
  conf->proxy_key = arg;
  return NULL;
}

static apr_status_t text_getch(char *ch, void *param) {
  text_reader *in = param;
  if (in->pos >= in->len) return APR_EOF;
  *ch = in->data[in->pos++];
  return APR_SUCCESS;
}

static apr_status_t text_close(void *param) {
  (void)param;
  return APR_SUCCESS;
}

/* read_all reads the opened file whole into the request's pool. */
static apr_status_t read_all(request_rec *r, int fd, apr_size_t size, text_reader *out) {
  char *data = apr_palloc(r->pool, size + 1);
  apr_size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break; /* shrank meanwhile: what is there */
    got += (apr_size_t)n;
  }
  out->data = data;
  out->len = got;
  out->pos = 0;
  return APR_SUCCESS;
}

static apr_status_t open_htaccess(request_rec *r, const char *dir_name, const char *access_name,
                                  ap_configfile_t **conffile, const char **full_name) {
  const owner_config *conf = ap_get_module_config(r->server->module_config, &vestrion_tenant_module);
  if (!conf->set) return AP_DECLINED;
  *full_name = ap_make_full_path(r->pool, dir_name, access_name);

  const int fd = open(*full_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return err;
    if (err == ELOOP) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s is a link, which is not read", *full_name);
      return APR_EACCES;
    }
    return err;
  }
  struct stat st;
  apr_status_t status = APR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    status = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s is not a regular file, which is not read", *full_name);
    status = APR_EACCES;
  } else if (st.st_uid != conf->owner) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s belongs to another user, which is not read", *full_name);
    status = APR_EACCES;
  } else if (st.st_size > MAX_HTACCESS_BYTES) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s is larger than %d bytes, which is not read", *full_name,
                  MAX_HTACCESS_BYTES);
    status = APR_EACCES;
  }
  text_reader *in = apr_pcalloc(r->pool, sizeof(*in));
  if (status == APR_SUCCESS) status = read_all(r, fd, (apr_size_t)st.st_size, in);
  close(fd);
  if (status != APR_SUCCESS) return status;
  *conffile = ap_pcfg_open_custom(r->pool, *full_name, in, text_getch, NULL, text_close);
  return APR_SUCCESS;
}

static const char *const kPHPVariables[] = {"PHP_VALUE", "PHP_ADMIN_VALUE"};

static int drop_php_settings(request_rec *r) {
  const owner_config *conf = ap_get_module_config(r->server->module_config, &vestrion_tenant_module);
  if (!conf->set) return DECLINED;
  /* The table's keys compare without case, as PHP-FPM's names do not: every spelling goes. */
  for (size_t i = 0; i < sizeof(kPHPVariables) / sizeof(kPHPVariables[0]); ++i) {
    apr_table_unset(r->subprocess_env, kPHPVariables[i]);
  }
  module *fcgi = ap_find_linked_module("mod_proxy_fcgi.c");
  if (fcgi != NULL && fcgi->create_dir_config != NULL) {
    /* A copy of the request's configuration vector: the one it has may be shared. */
    ap_conf_vector_t *own = ap_merge_per_dir_configs(r->pool, r->per_dir_config, ap_create_per_dir_config(r->pool));
    ap_set_module_config(own, fcgi, fcgi->create_dir_config(r->pool, NULL));
    r->per_dir_config = own;
  }
  return DECLINED;
}

/* same_key compares in a time that does not depend on where the texts differ. */
static int same_key(const char *presented, const char *key) {
  const size_t len = strlen(key);
  if (strlen(presented) != len) return 0;
  unsigned char diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= (unsigned char)(presented[i] ^ key[i]);
  return diff == 0;
}

/* Runs before mod_remoteip reads the address header. */
static int keep_proven_address(request_rec *r) {
  const owner_config *conf = ap_get_module_config(r->server->module_config, &vestrion_tenant_module);
  const char *presented = apr_table_get(r->headers_in, PROXY_KEY_HEADER);
  const int proven = conf->proxy_key != NULL && presented != NULL && same_key(presented, conf->proxy_key);
  apr_table_unset(r->headers_in, PROXY_KEY_HEADER);
  if (!proven) apr_table_unset(r->headers_in, ADDRESS_HEADER);
  return DECLINED;
}

/* The capabilities that let a process past file modes and owners. */
static const int kFileCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

typedef struct {
  uid_t owner;
  uid_t fsuid;
  gid_t fsgid;
  int ngroups;
  gid_t *groups;
  struct __user_cap_header_struct cap_header;
  struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3];
} child_identity;

static int get_caps(child_identity *id) {
  id->cap_header.version = _LINUX_CAPABILITY_VERSION_3;
  id->cap_header.pid = 0;
  return (int)syscall(SYS_capget, &id->cap_header, id->caps);
}

static int set_caps(const struct __user_cap_data_struct *caps) {
  struct __user_cap_header_struct header = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  return (int)syscall(SYS_capset, &header, caps);
}

/* give_back restores the child's own file system identity, unless mpm-itk has made it the
 * account for good meanwhile. */
static apr_status_t give_back(void *data) {
  child_identity *id = data;
  if (getuid() == id->owner) return APR_SUCCESS;
  setfsuid(id->fsuid);
  setfsgid(id->fsgid);
  (void)setgroups((size_t)id->ngroups, id->groups);
  (void)set_caps(id->caps);
  return APR_SUCCESS;
}

/* act_as_owner makes the child touch files as the account until mpm-itk switches to it. */
static int act_as_owner(request_rec *r) {
  const owner_config *conf = ap_get_module_config(r->server->module_config, &vestrion_tenant_module);
  if (!conf->set || getuid() == conf->owner) return DECLINED; /* a later request of the account's child */
  child_identity *id = apr_pcalloc(r->pool, sizeof(*id));
  id->owner = conf->owner;
  if (get_caps(id) != 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, errno, r, "cannot read the child's capabilities");
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  /* A child that can no longer change its ids is some account's for good (mpm-itk refuses it
   * another account's request): it reads nothing beyond that account's rights. */
  if (!(id->caps[CAP_TO_INDEX(CAP_SETUID)].effective & CAP_TO_MASK(CAP_SETUID))) return DECLINED;
  id->fsuid = (uid_t)setfsuid((uid_t)-1); /* an invalid id changes nothing and tells the current one */
  id->fsgid = (gid_t)setfsgid((gid_t)-1);
  id->ngroups = getgroups(0, NULL);
  if (id->ngroups >= 0) {
    id->groups = apr_pcalloc(r->pool, sizeof(gid_t) * (size_t)(id->ngroups + 1));
    id->ngroups = getgroups(id->ngroups, id->groups);
  }
  if (id->ngroups < 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, errno, r, "cannot read the child's groups");
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  apr_pool_cleanup_register(r->pool, id, give_back, apr_pool_cleanup_null);

  const gid_t group = (gid_t)conf->owner;
  struct __user_cap_data_struct limited[_LINUX_CAPABILITY_U32S_3];
  memcpy(limited, id->caps, sizeof(limited));
  for (size_t i = 0; i < sizeof(kFileCapabilities) / sizeof(kFileCapabilities[0]); ++i) {
    limited[CAP_TO_INDEX(kFileCapabilities[i])].effective &= ~CAP_TO_MASK(kFileCapabilities[i]);
  }
  int failed = setgroups(1, &group) != 0;
  setfsgid(group);
  setfsuid(conf->owner);
  failed = failed || set_caps(limited) != 0;
  /* Checked, not assumed: the calls that change file system ids report no failure. */
  failed = failed || (uid_t)setfsuid((uid_t)-1) != conf->owner || (gid_t)setfsgid((gid_t)-1) != group;
  if (failed) {
    /* Never read a tenant's configuration with more rights than the account's. */
    ap_log_rerror(APLOG_MARK, APLOG_ERR, errno, r, "cannot act as uid %u before the switch", (unsigned)conf->owner);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return DECLINED;
}

static const char *const kServerPages[] = {"server-status", "application/x-httpd-status", "server-info",
                                           "balancer-manager", "ldap-status"};

static int refuse_server_pages(request_rec *r) {
  if (r->handler == NULL) return DECLINED;
  for (size_t i = 0; i < sizeof(kServerPages) / sizeof(kServerPages[0]); ++i) {
    if (strcasecmp(r->handler, kServerPages[i]) == 0) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Apache's own page %s is not served", kServerPages[i]);
      return HTTP_FORBIDDEN;
    }
  }
  return DECLINED;
}

static void register_hooks(apr_pool_t *p) {
  (void)p;
  ap_hook_post_read_request(keep_proven_address, NULL, NULL, APR_HOOK_REALLY_FIRST);
  ap_hook_post_read_request(act_as_owner, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_open_htaccess(open_htaccess, NULL, NULL, APR_HOOK_FIRST);
  ap_hook_fixups(drop_php_settings, NULL, NULL, APR_HOOK_REALLY_LAST);
  ap_hook_handler(refuse_server_pages, NULL, NULL, APR_HOOK_REALLY_FIRST);
}

static const command_rec commands[] = {
    AP_INIT_TAKE1("VestrionTenant", set_owner, NULL, RSRC_CONF,
                  "the account's uid: only its regular files are read as .htaccess files"),
    AP_INIT_TAKE1("VestrionProxyKey", set_proxy_key, NULL, RSRC_CONF,
                  "the key by which nginx's requests prove the visitor's address they carry"),
    {NULL}};

AP_DECLARE_MODULE(vestrion_tenant) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, create_server_config, merge_server_config, commands, register_hooks, 0,
};
