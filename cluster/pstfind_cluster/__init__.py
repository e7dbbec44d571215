"""Scanning many images on many machines: pstfind run on parts of images by
Celery workers, and a dispatcher that cuts images into parts and writes
each image's hits in order."""
