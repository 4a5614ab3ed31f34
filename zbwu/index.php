<?php
// Zabrin's web interface is installed separately; this page only tells whether the
// database named in config.php can be reached, so that the web server can be checked.
require __DIR__ . '/config.php';

header('Content-Type: text/plain; charset=utf-8');
header('Cache-Control: no-store');

mysqli_report(MYSQLI_REPORT_OFF);
// The road of the data source: "localhost" is the built-in server's socket; mysqli
// reaches any other host over TCP at the port and does not look at the socket.
$link = @mysqli_connect($db_host, $db_user, $db_pass, $db_name, (int)$db_port, $db_socket);
if ($link) {
    mysqli_close($link);
    echo "Zabrin: database reachable\n";
} else {
    http_response_code(503);
    echo "Zabrin: database not reachable: " . mysqli_connect_error() . "\n";
}
