# Writes the AppImage type 2 magic, "AI" 0x02, at bytes 8-10 of FILE (the ELF
# identification's padding, which loaders ignore).
file(READ ${FILE} head LIMIT 16 HEX)
if(NOT head MATCHES "^7f454c46")
  message(FATAL_ERROR "${FILE} is not an ELF file")
endif()
execute_process(COMMAND sh -c "printf 'AI\\002' | dd of='${FILE}' bs=1 seek=8 conv=notrunc status=none"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot mark ${FILE}")
endif()
