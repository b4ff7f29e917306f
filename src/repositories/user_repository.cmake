zv_library(user_repository SOURCES user_repository.cpp DEPS zv::repository_error zv::queries zv::db)
