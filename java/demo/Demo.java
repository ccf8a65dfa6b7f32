import com.orv.kx.krn.enqu.EnquLocktable;

/** The demo: loads the lock-table library into this JVM. */
public class Demo {
    public static void main(String[] args) {
        EnquLocktable t = new EnquLocktable();
        System.out.println("lktabnat loaded: " + t.getClass().getName());
    }
}
