// A named program. The name is borrowed (in the wrapper it points into the hosted
// plug-in's program table). Programs appended to an instance must be created with new:
// the instance deletes them when it is destroyed.
#pragma once

class W6_Program {
public:
    W6_Program() : name("default") {}
    explicit W6_Program(const char* programName) : name(programName) {}
    virtual ~W6_Program() {}

    const char* name;
};
