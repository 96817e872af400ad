# System libraries of the text-analysis code: ICU for character properties and lower-case
# mapping, libstemmer (Snowball, no CMake package) for the stemming filter.
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_link_libraries(wendex PUBLIC ICU::uc ICU::i18n)
find_library(STEMMER_LIB stemmer REQUIRED)
find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
target_include_directories(wendex PRIVATE ${STEMMER_INCLUDE_DIR})
target_link_libraries(wendex PUBLIC ${STEMMER_LIB})
