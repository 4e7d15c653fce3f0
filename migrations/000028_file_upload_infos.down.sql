DROP TABLE file_upload_infos;
