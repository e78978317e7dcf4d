# cmake -DTELORA=... [-DEMULATOR=PROGRAM|ARGUMENT...] -DTEMPLATE=telora.1.in -DMAN_PAGE=... -DCOMPLETION=...
#       -P generate_docs.cmake
# EMULATOR runs a program built for another machine (its words separated by "|").
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(TELORA ${emulator} ${TELORA})
execute_process(COMMAND ${TELORA} help --man-commands OUTPUT_VARIABLE TELORA_COMMANDS RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "telora help --man-commands failed")
endif()
configure_file(${TEMPLATE} ${MAN_PAGE} @ONLY)
execute_process(COMMAND ${TELORA} completion bash OUTPUT_FILE ${COMPLETION} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "telora completion bash failed")
endif()
