-- Zabrin database schema: traffic sums per minute, requested host names, applied scripts.

-- One row per (minute, client, remote party, firewall, interface, port, user). The unique key
-- lets each flush add its sums to the row of the same minute ("ON DUPLICATE KEY UPDATE").
-- Texts are kept as the firewall sent them, byte for byte, and compared exactly.
CREATE TABLE IF NOT EXISTS `filter` (
  `datetime` DATETIME NOT NULL,
  `source` INT UNSIGNED NOT NULL,
  `destination` INT UNSIGNED NOT NULL,
  `transmitted` BIGINT NOT NULL DEFAULT 0,
  `received` BIGINT NOT NULL DEFAULT 0,
  `device` INT UNSIGNED NOT NULL,
  `remoteif` VARBINARY(255) NOT NULL DEFAULT '',
  `port` INT NOT NULL DEFAULT 0,
  `user` VARBINARY(255) NOT NULL DEFAULT '',
  UNIQUE KEY `filter_row` (`datetime`, `source`, `destination`, `device`, `remoteif`, `port`, `user`),
  KEY `filter_source` (`source`, `datetime`)
) ENGINE=InnoDB;

-- Host names that a client asked for, one row per host name, client and day: a repeated
-- row is skipped ("INSERT IGNORE").
CREATE TABLE IF NOT EXISTS `dns` (
  `hostname` VARBINARY(255) NOT NULL,
  `client` INT UNSIGNED NOT NULL,
  `requestdate` DATE NOT NULL,
  UNIQUE KEY `dns_row` (`hostname`, `client`, `requestdate`)
) ENGINE=InnoDB;

-- Schema scripts applied to this database; `datetime` fills itself.
CREATE TABLE IF NOT EXISTS `version` (
  `version` VARCHAR(255) NOT NULL,
  `datetime` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`version`)
) ENGINE=InnoDB;

-- One row per transaction of the collector's flush, written in the same transaction as its
-- rows and named for them (a spool file's rows by the file's name): when the answer to a
-- commit is lost, the collector looks the marker up before it writes those rows again.
-- Markers older than a day are removed by the collector.
CREATE TABLE IF NOT EXISTS `commit_marker` (
  `marker` VARBINARY(255) NOT NULL,
  `written` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`marker`),
  KEY `commit_marker_written` (`written`)
) ENGINE=InnoDB;
