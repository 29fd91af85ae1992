vorlan_test(RuntimeTest runtimeTest.cc testMain.cc)
vorlan_test(EncodingTest encodingTest.cc testMain.cc)
# The failing-digest test builds a digest with the legacy method interface.
target_compile_options(EncodingTest PRIVATE -Wno-deprecated-declarations)
