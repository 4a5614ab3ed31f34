<?php
// Database of the Zabrin web interface. The setup wizard renders this file into
// zbwu/config.php. Each value is taken literally, whatever characters it holds.
$db_host = <<<'ZABRN_VALUE'
%mysql_host%
ZABRN_VALUE;
$db_port = <<<'ZABRN_VALUE'
%mysql_port%
ZABRN_VALUE;
$db_user = <<<'ZABRN_VALUE'
%mysql_user%
ZABRN_VALUE;
$db_pass = <<<'ZABRN_VALUE'
%mysql_pass%
ZABRN_VALUE;
$db_name = <<<'ZABRN_VALUE'
%mysql_db%
ZABRN_VALUE;
// The built-in MariaDB's socket: "localhost" means this socket when the server exists.
$db_socket = <<<'ZABRN_VALUE'
%app%mysql/run/mysqld.sock
ZABRN_VALUE;
