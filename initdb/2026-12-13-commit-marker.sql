-- The collector's commit markers (see base.sql), for databases made before them.
CREATE TABLE IF NOT EXISTS `commit_marker` (
  `marker` VARBINARY(255) NOT NULL,
  `written` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`marker`),
  KEY `commit_marker_written` (`written`)
) ENGINE=InnoDB;
