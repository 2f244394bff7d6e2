# Latency histogram of camstream and the reference streamer at 30 fps with one viewer.
# Called by run-bench: gnuplot -e "dir='OUT'" latency_histogram.gp; reads OUT/latency-*.dat
# (one latency in ms per line) and writes OUT/latency.png.
set terminal pngcairo size 1000,560 noenhanced
set output dir.'/latency.png'
set title 'Last byte at the viewer - capture time, 30 fps, one viewer'
set xlabel 'latency [ms]'
set ylabel 'frames'
set grid ytics
set style fill transparent solid 0.5 noborder
stats dir.'/latency-camstream.dat' using 1 name 'CS' nooutput
stats dir.'/latency-reference.dat' using 1 name 'REF' nooutput
top = CS_max > REF_max ? CS_max : REF_max
low = CS_min < REF_min ? CS_min : REF_min
width = (top - low) / 80.0
if (width <= 0) width = 0.01
bin(x) = width * floor(x / width) + width / 2.0
set boxwidth width
plot dir.'/latency-reference.dat' using (bin($1)):(1.0) smooth frequency with boxes lc rgb '#1f77b4' title 'reference', \
     dir.'/latency-camstream.dat' using (bin($1)):(1.0) smooth frequency with boxes lc rgb '#d62728' title 'camstream'
