/* head */
import 5
