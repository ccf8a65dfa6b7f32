package com.orv.kx.krn.enqu;

/** One lock argument: a lock mode, a table name and an argument. The native library reads the three fields by name. */
public class EnquLocktableGranule {
    public String name;
    public String mode;
    public String arg;

    public EnquLocktableGranule() {}

    public EnquLocktableGranule(String mode, String name, String arg) {
        this.mode = mode;
        this.name = name;
        this.arg = arg;
    }
}
