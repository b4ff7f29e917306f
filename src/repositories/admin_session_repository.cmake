zv_library(admin_session_repository SOURCES admin_session_repository.cpp
           DEPS zv::repository_error zv::queries zv::db zv::app_config zv::ttl_cache zv::duration)
