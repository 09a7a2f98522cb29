# Install helpers shared by the folders.

# kiv_gzip(<file> <out-var>): compresses a source file of the current folder
# at build time, reproducibly (no name or time stamp in the header), and
# sets <out-var> to the compressed file.
function(kiv_gzip file out_var)
  get_filename_component(name ${file} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${file} > ${gz}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} VERBATIM)
  string(MAKE_C_IDENTIFIER "gz_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${gz})
  set(${out_var} ${gz} PARENT_SCOPE)
endfunction()

# kiv_install_man(<page>.<section>): the page compressed, into man<section>.
function(kiv_install_man page)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  kiv_gzip(${page} gz)
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# kiv_install_doc_gz(<file>): a document compressed, as <file>.gz, into the
# documentation directory.
function(kiv_install_doc_gz file)
  kiv_gzip(${file} gz)
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()
