// red
