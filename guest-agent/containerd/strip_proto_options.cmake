# cmake -DINPUT=<file.proto> -DOUTPUT=<file.proto> -P strip_proto_options.cmake
#
# containerd's .proto files carry options for Go code generators (gogoproto, containerd's
# fieldpath plugin). protoc cannot resolve them without those plugins' own .proto files, and
# they change nothing on the wire, so the copy we compile leaves them out.
file(READ "${INPUT}" text)
string(REGEX REPLACE "import weak \"[^\"]*\";" "" text "${text}")
string(REGEX REPLACE "import \"gogoproto/gogo.proto\";" "" text "${text}")
string(REGEX REPLACE "option \\((gogoproto|containerd\\.plugin)\\.[a-z_]+\\) = [^;]*;" "" text "${text}")
# Field options: every bracketed option list in these files holds gogoproto options only.
string(REGEX REPLACE " *\\[\\(gogoproto\\.[^]]*\\]" "" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
