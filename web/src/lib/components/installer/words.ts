// What the installer tells a person about a server that cannot install WordPress, and about an
// install that failed: the codes the panel answers, as sentences. The failure's own text is the
// host's, for administrators.

const ASK_ADMIN = 'An administrator can read why in the details of the install.';

// What the server lacks, by the code of its check.
export const HOST_LACKS: Record<string, string> = {
  wp_cli_unavailable:
    'WP-CLI, the tool that installs WordPress, is not on this server and could not be downloaded: the server cannot reach its download site. An administrator installs WP-CLI as /usr/local/bin/wp, or lets the server reach the internet.',
  wordpress_unreachable:
    "WordPress's download service (api.wordpress.org) cannot be reached from this server, so WordPress cannot be downloaded. An administrator lets the server reach the internet."
};

// lackText words one thing the server lacks; a code this page does not know still reads as a sentence.
export function lackText(code: string): string {
  return HOST_LACKS[code] ?? 'This server lacks something WordPress needs to be installed. An administrator can check the panel log.';
}

// Why an install failed, by its code.
const FAILURES: Record<string, string> = {
  ...HOST_LACKS,
  php_mysqli_missing:
    "The site's PHP version lacks the mysqli extension, which WordPress needs. Enable it on the PHP extensions page, then install again.",
  wordpress_present: 'The folder already holds a WordPress site. Choose another folder, or remove the site there first.'
};

// failureText words a failed install for the person who asked for it.
export function failureText(code: string | undefined): string {
  const known = code ? FAILURES[code] : undefined;
  return `The install did not finish. ${known ?? `The server could not complete it. ${ASK_ADMIN}`}`;
}
