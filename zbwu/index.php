<?php
// Zabrin's web interface is installed separately; this page only tells whether the
// database named in config.php can be reached, so that the web server can be checked.
require __DIR__ . '/config.php';

header('Content-Type: text/plain; charset=utf-8');
header('Cache-Control: no-store');

mysqli_report(MYSQLI_REPORT_OFF);
// "localhost" is the built-in server's socket when it exists, else the default one.
$socket = ($db_host === 'localhost' && file_exists($db_socket)) ? $db_socket : null;
$link = @mysqli_connect($db_host, $db_user, $db_pass, $db_name, (int)$db_port, $socket);
if ($link) {
    mysqli_close($link);
    echo "Zabrin: database reachable\n";
} else {
    http_response_code(503);
    echo "Zabrin: database not reachable: " . mysqli_connect_error() . "\n";
}
