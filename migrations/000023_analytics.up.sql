-- Rows the analytics collectors append between reports.
CREATE TABLE analytics_drive_records (
  info jsonb
);

CREATE TABLE connections (
  record jsonb
);
