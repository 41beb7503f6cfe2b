// Where phpMyAdmin and the webmail open: only under the panel's own host name, whose vhost
// serves them. A panel without one (panel_hostname unset) does not offer them, and says why
// and what to do.

export type SignonApp = 'phpMyAdmin' | 'Webmail';

// noPanelHostText tells why app does not open here; an administrator also reads how to change
// that, everyone else who can.
export function noPanelHostText(app: SignonApp, admin: boolean): string {
  if (admin) {
    return `${app} does not open on this server yet: it opens only under the panel's own host name, which is not set. Set panel_hostname in the panel's config.yaml to a name that points at this server and restart the panel; ${app} then opens under https://that-name/.`;
  }
  return `${app} is not available on this server yet: it opens only under the panel's own host name, which an administrator has not set (panel_hostname in the panel's config.yaml).`;
}

// opensHere: the app is in place and the panel has the host name that serves it.
export function opensHere(status: { installed: boolean; panel_hostname?: string } | null): boolean {
  return !!status?.installed && !!status.panel_hostname;
}
