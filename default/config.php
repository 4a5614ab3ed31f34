<?php
// Database of the Zabrin web interface. The setup wizard renders this file into
// zbwu/config.php: each value is a single-quoted PHP string that holds it exactly,
// whatever characters it holds.
//
// The server is reached as the ODBC data source "zabrn" reaches it: the host "localhost"
// stands for the built-in MariaDB's socket below; any other host is reached over TCP at
// the port (the wizard writes 127.0.0.1 for an external server's "localhost").
$db_host = '%mysql_host%';
$db_port = '%mysql_port%';
$db_user = '%mysql_user%';
$db_pass = '%mysql_pass%';
$db_name = '%mysql_db%';
$db_socket = '%app%mysql/run/mysqld.sock';
