# cmake -DGZIP=gzip -DINPUT=FILE -DOUTPUT=FILE.gz -P gzip.cmake
# Compresses INPUT into OUTPUT as Debian wants manual pages and changelogs:
# best compression, and (-n) no file name or time stamp in the gzip header,
# so the output depends on the input's bytes alone.
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
execute_process(COMMAND ${GZIP} -9n -c
  INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "gzip -9n failed on ${INPUT}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
