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
 * FastCGI parameters: PHP-FPM applies PHP_VALUE and PHP_ADMIN_VALUE over the pool's own settings
 * (open_basedir, disable_functions, extensions), and they stay in the worker. No ordering of
 * configuration sections can undo what a tenant sets (an <If> nested one level deeper is merged
 * later), so after every other module's fixups the two variables are dropped and the
 * ProxyFCGISetEnvIf rules of the request are replaced by mod_proxy_fcgi's defaults.
 *
 *   VestrionTenant 28001     (per vhost: the account's uid; vhosts without it are left alone)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* Apache's headers need httpd.h first. */
#include "httpd.h"

#include "http_config.h"
#include "http_log.h"
#include "http_request.h"

extern module AP_MODULE_DECLARE_DATA vestrion_tenant_module;

/* Larger than any .htaccess a plugin writes; a bigger file is refused, not read into memory. */
#define MAX_HTACCESS_BYTES (8 * 1024 * 1024)

typedef struct {
  int set;
  uid_t owner;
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
  (void)p;
  (void)base;
  return add; /* a vhost has its own owner or none */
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

static void register_hooks(apr_pool_t *p) {
  (void)p;
  ap_hook_open_htaccess(open_htaccess, NULL, NULL, APR_HOOK_FIRST);
  ap_hook_fixups(drop_php_settings, NULL, NULL, APR_HOOK_REALLY_LAST);
}

static const command_rec commands[] = {
    AP_INIT_TAKE1("VestrionTenant", set_owner, NULL, RSRC_CONF,
                  "the account's uid: only its regular files are read as .htaccess files"),
    {NULL}};

AP_DECLARE_MODULE(vestrion_tenant) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, create_server_config, merge_server_config, commands, register_hooks, 0,
};
