package com.orv.kx.krn.enqu;

/** The granule of an application's own class: the three fields the library reads. */
public class EnquLocktableGranule {
    public String name;
    public String mode;
    public String arg;

    public EnquLocktableGranule(String mode, String name, String arg) {
        this.mode = mode;
        this.name = name;
        this.arg = arg;
    }
}
