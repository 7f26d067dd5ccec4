return { x = 10, y = 20 }
