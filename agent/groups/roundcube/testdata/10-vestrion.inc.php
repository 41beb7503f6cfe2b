<?php
// Managed by vestrion-agent. Do not edit by hand.
$config['db_dsnw']     = 'sqlite:////var/lib/vestrion/roundcube/roundcube.sqlite?mode=0640';
$config['imap_host']   = 'ssl://localhost:993';
$config['smtp_host']   = 'tls://localhost:587';
$config['smtp_user']   = '%u';
$config['smtp_pass']   = '%p';
$config['support_url'] = '';
$config['product_name']= 'Vestrion Webmail';
$config['des_key']     = '0123456789abcdef01234567';
$config['plugins']     = array();
$config['skin']        = 'elastic';
$config['enable_installer'] = false;
$config['log_dir']     = '/var/log/roundcube';
// The system log: the package's log rotation gives the files of log_dir to the web
// servers' user, and Roundcube runs as its own.
$config['log_driver']  = 'syslog';
$config['temp_dir']    = '/var/lib/vestrion/roundcube/tmp';
// Trust the X-Forwarded-* headers nginx sets so absolute URLs are right.
$config['use_https']   = true;
// Both connections stay on loopback, where the mail certificate (issued to the mail
// host's name, not localhost) is taken as it is.
$config['imap_conn_options'] = array('ssl' => array('verify_peer' => false, 'verify_peer_name' => false));
$config['smtp_conn_options'] = array('ssl' => array('verify_peer' => false, 'verify_peer_name' => false));
